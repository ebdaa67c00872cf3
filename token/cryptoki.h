// Our declarations of the PKCS#11 (Cryptoki) 2.20 types, constants and function
// list, written from the published standard: just what the service and the
// virtual card reader use, plus the full function list whose layout the ABI fixes.
#pragma once

// CK_ULONG is unsigned long: 32 bits on Windows (LLP64), 64 on Linux (LP64),
// as each platform's PKCS#11 binary interface has it. Windows modules pack their
// structures to one byte.
#if defined(_WIN32)
#pragma pack(push, 1)
#define CK_CALL __cdecl
#else
#define CK_CALL
#endif

// The unit of every byte field, and of CK_BBOOL: find templates pass sizeof on_token, one byte,
// holding CK_TRUE.
typedef unsigned char CK_BYTE;
typedef CK_BYTE CK_CHAR;
// PIN bytes travel as CK_UTF8CHAR with an explicit length, not zero-terminated; pin_bytes casts
// the caller's const bytes to this pointer type.
typedef CK_BYTE CK_UTF8CHAR;
typedef CK_BYTE CK_BBOOL;
// Every length, handle, flag and return value below derives from this type, so it is 32 bits on
// Windows and 64 on Linux; code mixing it with size_t must allow the narrower width, as the
// signature-length check against SIZE_MAX / items does.
typedef unsigned long CK_ULONG;
typedef long CK_LONG;
// A bit set; bits are combined with |, e.g. CKF_SERIAL_SESSION | CKF_RW_SESSION.
typedef CK_ULONG CK_FLAGS;
typedef CK_BYTE *CK_BYTE_PTR;
typedef CK_CHAR *CK_CHAR_PTR;
typedef CK_UTF8CHAR *CK_UTF8CHAR_PTR;
typedef CK_ULONG *CK_ULONG_PTR;
typedef void *CK_VOID_PTR;
typedef CK_VOID_PTR *CK_VOID_PTR_PTR;

// CKR_OK is zero, and every caller here tests against it; the service's own checks turn impossible
// answers from a library into CKR_GENERAL_ERROR.
typedef CK_ULONG CK_RV;
typedef CK_ULONG CK_SLOT_ID;
typedef CK_SLOT_ID *CK_SLOT_ID_PTR;
// CK_INVALID_HANDLE means no session; the operations start from it so that clean-up closes only a
// session that really opened.
typedef CK_ULONG CK_SESSION_HANDLE;
typedef CK_SESSION_HANDLE *CK_SESSION_HANDLE_PTR;
// Also starts as CK_INVALID_HANDLE in searches, meaning nothing found yet.
typedef CK_ULONG CK_OBJECT_HANDLE;
typedef CK_OBJECT_HANDLE *CK_OBJECT_HANDLE_PTR;
// Matched in find templates with sizeof object_class, so the template length is the width of
// CK_ULONG on that platform.
typedef CK_ULONG CK_OBJECT_CLASS;
typedef CK_ULONG CK_KEY_TYPE;
typedef CK_ULONG CK_CERTIFICATE_TYPE;
typedef CK_ULONG CK_ATTRIBUTE_TYPE;
// CKM_RSA_PKCS is the only mechanism declared here.
typedef CK_ULONG CK_MECHANISM_TYPE;
typedef CK_MECHANISM_TYPE *CK_MECHANISM_TYPE_PTR;
// Every login here passes CKU_USER.
typedef CK_ULONG CK_USER_TYPE;
typedef CK_ULONG CK_STATE;
typedef CK_ULONG CK_NOTIFICATION;

// Written into CK_BBOOL fields; C_GetSlotList with CK_FALSE counts slots without a card too.
#define CK_TRUE 1
#define CK_FALSE 0
// Zero serves as the "none" value for both session and object handles.
#define CK_INVALID_HANDLE 0UL
// A zero limit in CK_TOKEN_INFO's session and PIN counts means no limit.
#define CK_EFFECTIVELY_INFINITE 0UL
// All bits set: as an attribute length it comes only with a failure, so read_attribute rejects it
// when paired with CKR_OK instead of allocating that many bytes.
#define CK_UNAVAILABLE_INFORMATION (~0UL)

// Two bytes, major then minor.
typedef struct CK_VERSION {
    CK_BYTE major;
    CK_BYTE minor;
} CK_VERSION;
typedef CK_VERSION *CK_VERSION_PTR;

// The text fields are fixed-length, padded with blanks and not zero-terminated. Packed to one byte
// on Windows the struct is 2+32+4+32+2 = 72 bytes; on Linux, flags is aligned to offset 40, giving
// 88 bytes.
typedef struct CK_INFO {
    CK_VERSION cryptokiVersion;
    CK_UTF8CHAR manufacturerID[32];
    CK_FLAGS flags;
    CK_UTF8CHAR libraryDescription[32];
    CK_VERSION libraryVersion;
} CK_INFO;
typedef CK_INFO *CK_INFO_PTR;

// flags holds the slot bits CKF_TOKEN_PRESENT, CKF_REMOVABLE_DEVICE and CKF_HW_SLOT.
typedef struct CK_SLOT_INFO {
    CK_UTF8CHAR slotDescription[64];
    CK_UTF8CHAR manufacturerID[32];
    CK_FLAGS flags;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
} CK_SLOT_INFO;
typedef CK_SLOT_INFO *CK_SLOT_INFO_PTR;

// flags holds the token bits from CKF_RNG up to CKF_SO_PIN_TO_BE_CHANGED, among them the user
// PIN's count-low, final-try and locked states.
typedef struct CK_TOKEN_INFO {
    CK_UTF8CHAR label[32];
    CK_UTF8CHAR manufacturerID[32];
    CK_UTF8CHAR model[16];
    // A blank-padded text like the label, not a number.
    CK_CHAR serialNumber[16];
    CK_FLAGS flags;
    // The count fields may hold CK_EFFECTIVELY_INFINITE or CK_UNAVAILABLE_INFORMATION instead of a
    // real count.
    CK_ULONG ulMaxSessionCount;
    CK_ULONG ulSessionCount;
    CK_ULONG ulMaxRwSessionCount;
    CK_ULONG ulRwSessionCount;
    CK_ULONG ulMaxPinLen;
    CK_ULONG ulMinPinLen;
    CK_ULONG ulTotalPublicMemory;
    CK_ULONG ulFreePublicMemory;
    CK_ULONG ulTotalPrivateMemory;
    CK_ULONG ulFreePrivateMemory;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
    // Meaningful only when the token flags carry CKF_CLOCK_ON_TOKEN.
    CK_CHAR utcTime[16];
} CK_TOKEN_INFO;
typedef CK_TOKEN_INFO *CK_TOKEN_INFO_PTR;

// state is one of the CKS_ values; flags repeats the CKF_RW_SESSION and CKF_SERIAL_SESSION bits
// the session was opened with.
typedef struct CK_SESSION_INFO {
    CK_SLOT_ID slotID;
    CK_STATE state;
    CK_FLAGS flags;
    CK_ULONG ulDeviceError;
} CK_SESSION_INFO;
typedef CK_SESSION_INFO *CK_SESSION_INFO_PTR;

// Read in two calls: with pValue null the library writes only the length into ulValueLen, then a
// buffer of that size is passed; the library writes back the length it used, which read_attribute
// checks against the room it gave.
typedef struct CK_ATTRIBUTE {
    CK_ATTRIBUTE_TYPE type;
    CK_VOID_PTR pValue;
    CK_ULONG ulValueLen;
} CK_ATTRIBUTE;
typedef CK_ATTRIBUTE *CK_ATTRIBUTE_PTR;

// CKM_RSA_PKCS takes no parameter, so signing passes a null pParameter with length 0.
typedef struct CK_MECHANISM {
    CK_MECHANISM_TYPE mechanism;
    CK_VOID_PTR pParameter;
    CK_ULONG ulParameterLen;
} CK_MECHANISM;
typedef CK_MECHANISM *CK_MECHANISM_PTR;

typedef struct CK_MECHANISM_INFO {
    CK_ULONG ulMinKeySize;
    CK_ULONG ulMaxKeySize;
    CK_FLAGS flags;
} CK_MECHANISM_INFO;
typedef CK_MECHANISM_INFO *CK_MECHANISM_INFO_PTR;

// Callback for session events; every C_OpenSession here passes null for it and for the application
// pointer.
typedef CK_RV(CK_CALL *CK_NOTIFY)(CK_SESSION_HANDLE, CK_NOTIFICATION, CK_VOID_PTR);
// The four mutex callbacks are handed to C_Initialize through CK_C_INITIALIZE_ARGS for a library
// to lock with.
typedef CK_RV(CK_CALL *CK_CREATEMUTEX)(CK_VOID_PTR_PTR);
typedef CK_RV(CK_CALL *CK_DESTROYMUTEX)(CK_VOID_PTR);
typedef CK_RV(CK_CALL *CK_LOCKMUTEX)(CK_VOID_PTR);
typedef CK_RV(CK_CALL *CK_UNLOCKMUTEX)(CK_VOID_PTR);

// flags takes CKF_LIBRARY_CANT_CREATE_OS_THREADS and CKF_OS_LOCKING_OK; pReserved must be null.
typedef struct CK_C_INITIALIZE_ARGS {
    CK_CREATEMUTEX CreateMutex;
    CK_DESTROYMUTEX DestroyMutex;
    CK_LOCKMUTEX LockMutex;
    CK_UNLOCKMUTEX UnlockMutex;
    CK_FLAGS flags;
    CK_VOID_PTR pReserved;
} CK_C_INITIALIZE_ARGS;
typedef CK_C_INITIALIZE_ARGS *CK_C_INITIALIZE_ARGS_PTR;

// Flags.
#define CKF_TOKEN_PRESENT 0x00000001UL
#define CKF_REMOVABLE_DEVICE 0x00000002UL
#define CKF_HW_SLOT 0x00000004UL
// Flag values repeat across structures: CKF_TOKEN_PRESENT, CKF_RNG,
// CKF_LIBRARY_CANT_CREATE_OS_THREADS and CKF_DONT_BLOCK are all 1, so a bit means something only
// in the flags field of its own structure.
#define CKF_RNG 0x00000001UL
#define CKF_WRITE_PROTECTED 0x00000002UL
// Token flag: the card wants C_Login before its private objects can be used.
#define CKF_LOGIN_REQUIRED 0x00000004UL
#define CKF_USER_PIN_INITIALIZED 0x00000008UL
#define CKF_RESTORE_KEY_NOT_NEEDED 0x00000020UL
#define CKF_CLOCK_ON_TOKEN 0x00000040UL
#define CKF_PROTECTED_AUTHENTICATION_PATH 0x00000100UL
#define CKF_DUAL_CRYPTO_OPERATIONS 0x00000200UL
#define CKF_TOKEN_INITIALIZED 0x00000400UL
#define CKF_SECONDARY_AUTHENTICATION 0x00000800UL
// These four describe the user PIN's retry and expiry state as the token reports it.
#define CKF_USER_PIN_COUNT_LOW 0x00010000UL
#define CKF_USER_PIN_FINAL_TRY 0x00020000UL
#define CKF_USER_PIN_LOCKED 0x00040000UL
#define CKF_USER_PIN_TO_BE_CHANGED 0x00080000UL
// The same four states for the security officer's PIN.
#define CKF_SO_PIN_COUNT_LOW 0x00100000UL
#define CKF_SO_PIN_FINAL_TRY 0x00200000UL
#define CKF_SO_PIN_LOCKED 0x00400000UL
#define CKF_SO_PIN_TO_BE_CHANGED 0x00800000UL
// Needed for C_SetPIN; without it the call answers CKR_SESSION_READ_ONLY.
#define CKF_RW_SESSION 0x00000002UL
// Set on every C_OpenSession; a session opened without it is refused with
// CKR_SESSION_PARALLEL_NOT_SUPPORTED.
#define CKF_SERIAL_SESSION 0x00000004UL
#define CKF_LIBRARY_CANT_CREATE_OS_THREADS 0x00000001UL
#define CKF_OS_LOCKING_OK 0x00000002UL
// Makes C_WaitForSlotEvent return CKR_NO_EVENT at once instead of waiting.
#define CKF_DONT_BLOCK 0x00000001UL

// Users, session states, object classes, key and certificate types.
#define CKU_SO 0UL
// The user type for the card holder's PIN, the one every C_Login here uses.
#define CKU_USER 1UL
// Session states reported in CK_SESSION_INFO: read-only or read-write, public or after a login.
#define CKS_RO_PUBLIC_SESSION 0UL
#define CKS_RO_USER_FUNCTIONS 1UL
#define CKS_RW_PUBLIC_SESSION 2UL
#define CKS_RW_USER_FUNCTIONS 3UL
#define CKS_RW_SO_FUNCTIONS 4UL
#define CKO_DATA 0UL
// The class the certificate search asks for, together with CKA_TOKEN true.
#define CKO_CERTIFICATE 1UL
#define CKO_PUBLIC_KEY 2UL
// Private keys with a certificate's CKA_ID can be seen only after a login; card_key_visibility
// relies on this to tell KEY_PRIVATE_FOUND from KEY_PUBLIC_ONLY.
#define CKO_PRIVATE_KEY 3UL
// The only key type searched for, matching CKM_RSA_PKCS signing.
#define CKK_RSA 0UL
#define CKC_X_509 0UL

// Attributes.
#define CKA_CLASS 0x00000000UL
// CK_TRUE restricts a search to objects stored on the card, leaving out session objects.
#define CKA_TOKEN 0x00000001UL
#define CKA_PRIVATE 0x00000002UL
#define CKA_LABEL 0x00000003UL
// For a certificate this is its DER encoding, read to judge its key usage.
#define CKA_VALUE 0x00000011UL
#define CKA_CERTIFICATE_TYPE 0x00000080UL
#define CKA_KEY_TYPE 0x00000100UL
#define CKA_SUBJECT 0x00000101UL
// Links a certificate to its keys: the key searches match on the certificate's CKA_ID.
#define CKA_ID 0x00000102UL
// A sensitive attribute cannot be read: C_GetAttributeValue answers CKR_ATTRIBUTE_SENSITIVE with
// length CK_UNAVAILABLE_INFORMATION.
#define CKA_SENSITIVE 0x00000103UL
#define CKA_SIGN 0x00000108UL
// The RSA key's parts, from modulus to CRT coefficient.
#define CKA_MODULUS 0x00000120UL
#define CKA_MODULUS_BITS 0x00000121UL
#define CKA_PUBLIC_EXPONENT 0x00000122UL
#define CKA_PRIVATE_EXPONENT 0x00000123UL
#define CKA_PRIME_1 0x00000124UL
#define CKA_PRIME_2 0x00000125UL
#define CKA_EXPONENT_1 0x00000126UL
#define CKA_EXPONENT_2 0x00000127UL
#define CKA_COEFFICIENT 0x00000128UL

// Mechanisms.
#define CKM_RSA_PKCS 0x00000001UL

// Return values.
#define CKR_OK 0x00000000UL
#define CKR_CANCEL 0x00000001UL
// Also what read_attribute returns when its own allocation fails, and the failure name signing
// gives.
#define CKR_HOST_MEMORY 0x00000002UL
#define CKR_SLOT_ID_INVALID 0x00000003UL
// The value the service substitutes when a library claims more objects, or a longer value or
// signature, than the room it was given.
#define CKR_GENERAL_ERROR 0x00000005UL
// Returned by the certificate search when no certificate qualifies, or when the private key is not
// exactly one.
#define CKR_FUNCTION_FAILED 0x00000006UL
#define CKR_ARGUMENTS_BAD 0x00000007UL
#define CKR_NO_EVENT 0x00000008UL
#define CKR_NEED_TO_CREATE_THREADS 0x00000009UL
#define CKR_CANT_LOCK 0x0000000AUL
#define CKR_ATTRIBUTE_READ_ONLY 0x00000010UL
// Comes with a CK_UNAVAILABLE_INFORMATION length, which read_attribute never allocates.
#define CKR_ATTRIBUTE_SENSITIVE 0x00000011UL
#define CKR_ATTRIBUTE_TYPE_INVALID 0x00000012UL
#define CKR_ATTRIBUTE_VALUE_INVALID 0x00000013UL
#define CKR_DATA_INVALID 0x00000020UL
#define CKR_DATA_LEN_RANGE 0x00000021UL
#define CKR_DEVICE_ERROR 0x00000030UL
#define CKR_DEVICE_MEMORY 0x00000031UL
#define CKR_DEVICE_REMOVED 0x00000032UL
#define CKR_ENCRYPTED_DATA_INVALID 0x00000040UL
#define CKR_ENCRYPTED_DATA_LEN_RANGE 0x00000041UL
#define CKR_FUNCTION_CANCELED 0x00000050UL
#define CKR_FUNCTION_NOT_PARALLEL 0x00000051UL
#define CKR_FUNCTION_NOT_SUPPORTED 0x00000054UL
#define CKR_KEY_HANDLE_INVALID 0x00000060UL
#define CKR_KEY_SIZE_RANGE 0x00000062UL
#define CKR_KEY_TYPE_INCONSISTENT 0x00000063UL
#define CKR_KEY_NOT_NEEDED 0x00000064UL
#define CKR_KEY_CHANGED 0x00000065UL
#define CKR_KEY_NEEDED 0x00000066UL
#define CKR_KEY_INDIGESTIBLE 0x00000067UL
#define CKR_KEY_FUNCTION_NOT_PERMITTED 0x00000068UL
#define CKR_KEY_NOT_WRAPPABLE 0x00000069UL
#define CKR_KEY_UNEXTRACTABLE 0x0000006AUL
#define CKR_MECHANISM_INVALID 0x00000070UL
#define CKR_MECHANISM_PARAM_INVALID 0x00000071UL
#define CKR_OBJECT_HANDLE_INVALID 0x00000082UL
// Answered by C_SignInit while a sign operation is still active; sign_items starts a new one only
// after a completed C_Sign.
#define CKR_OPERATION_ACTIVE 0x00000090UL
// Answered by C_Sign with no active operation, which is why each item after the first needs its
// own C_SignInit.
#define CKR_OPERATION_NOT_INITIALIZED 0x00000091UL
// C_Login and C_SetPIN answer CKR_PIN_INCORRECT, CKR_PIN_LEN_RANGE or CKR_PIN_LOCKED for a
// rejected PIN.
#define CKR_PIN_INCORRECT 0x000000A0UL
#define CKR_PIN_INVALID 0x000000A1UL
#define CKR_PIN_LEN_RANGE 0x000000A2UL
#define CKR_PIN_EXPIRED 0x000000A3UL
#define CKR_PIN_LOCKED 0x000000A4UL
#define CKR_SESSION_CLOSED 0x000000B0UL
#define CKR_SESSION_COUNT 0x000000B1UL
#define CKR_SESSION_HANDLE_INVALID 0x000000B3UL
#define CKR_SESSION_PARALLEL_NOT_SUPPORTED 0x000000B4UL
// C_SetPIN on a session opened without CKF_RW_SESSION.
#define CKR_SESSION_READ_ONLY 0x000000B5UL
#define CKR_SESSION_EXISTS 0x000000B6UL
#define CKR_SESSION_READ_ONLY_EXISTS 0x000000B7UL
#define CKR_SESSION_READ_WRITE_SO_EXISTS 0x000000B8UL
#define CKR_SIGNATURE_INVALID 0x000000C0UL
#define CKR_SIGNATURE_LEN_RANGE 0x000000C1UL
#define CKR_TEMPLATE_INCOMPLETE 0x000000D0UL
#define CKR_TEMPLATE_INCONSISTENT 0x000000D1UL
#define CKR_TOKEN_NOT_PRESENT 0x000000E0UL
#define CKR_TOKEN_NOT_RECOGNIZED 0x000000E1UL
#define CKR_TOKEN_WRITE_PROTECTED 0x000000E2UL
#define CKR_UNWRAPPING_KEY_HANDLE_INVALID 0x000000F0UL
#define CKR_UNWRAPPING_KEY_SIZE_RANGE 0x000000F1UL
#define CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT 0x000000F2UL
// C_Login on a card already logged in for this application, which holds across its sessions.
#define CKR_USER_ALREADY_LOGGED_IN 0x00000100UL
// Private key searches and signing without a login.
#define CKR_USER_NOT_LOGGED_IN 0x00000101UL
#define CKR_USER_PIN_NOT_INITIALIZED 0x00000102UL
#define CKR_USER_TYPE_INVALID 0x00000103UL
#define CKR_USER_ANOTHER_ALREADY_LOGGED_IN 0x00000104UL
#define CKR_USER_TOO_MANY_TYPES 0x00000105UL
#define CKR_WRAPPED_KEY_INVALID 0x00000110UL
#define CKR_WRAPPED_KEY_LEN_RANGE 0x00000112UL
#define CKR_WRAPPING_KEY_HANDLE_INVALID 0x00000113UL
#define CKR_WRAPPING_KEY_SIZE_RANGE 0x00000114UL
#define CKR_WRAPPING_KEY_TYPE_INCONSISTENT 0x00000115UL
#define CKR_RANDOM_SEED_NOT_SUPPORTED 0x00000120UL
#define CKR_RANDOM_NO_RNG 0x00000121UL
#define CKR_DOMAIN_PARAMS_INVALID 0x00000130UL
// C_Sign with a buffer shorter than the signature; the length query before the first item sizes
// the buffers so this does not arise.
#define CKR_BUFFER_TOO_SMALL 0x00000150UL
#define CKR_SAVED_STATE_INVALID 0x00000160UL
#define CKR_INFORMATION_SENSITIVE 0x00000170UL
#define CKR_STATE_UNSAVEABLE 0x00000180UL
// Answered by calls other than C_Initialize and C_GetFunctionList before the library is
// initialised.
#define CKR_CRYPTOKI_NOT_INITIALIZED 0x00000190UL
#define CKR_CRYPTOKI_ALREADY_INITIALIZED 0x00000191UL
#define CKR_MUTEX_BAD 0x000001A0UL
#define CKR_MUTEX_NOT_LOCKED 0x000001A1UL
// Values from here up are the library's own.
#define CKR_VENDOR_DEFINED 0x80000000UL

// Declared ahead so that C_GetFunctionList's pointer-to-pointer type can name the list before its
// definition.
struct CK_FUNCTION_LIST;
typedef struct CK_FUNCTION_LIST CK_FUNCTION_LIST;
typedef CK_FUNCTION_LIST *CK_FUNCTION_LIST_PTR;
typedef CK_FUNCTION_LIST_PTR *CK_FUNCTION_LIST_PTR_PTR;

// The function list, in the standard's order.
#define CK_DECLARE(name, args) typedef CK_RV(CK_CALL *CK_##name) args;
// Each entry expands to a pointer type such as CK_C_Initialize, using the CK_CALL convention, for
// the matching field of CK_FUNCTION_LIST.
CK_DECLARE(C_Initialize, (CK_VOID_PTR pInitArgs))
CK_DECLARE(C_Finalize, (CK_VOID_PTR pReserved))
CK_DECLARE(C_GetInfo, (CK_INFO_PTR pInfo))
CK_DECLARE(C_GetFunctionList, (CK_FUNCTION_LIST_PTR_PTR ppFunctionList))
CK_DECLARE(C_GetSlotList, (CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount))
CK_DECLARE(C_GetSlotInfo, (CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo))
CK_DECLARE(C_GetTokenInfo, (CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo))
CK_DECLARE(C_GetMechanismList,
           (CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount))
CK_DECLARE(C_GetMechanismInfo,
           (CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo))
CK_DECLARE(C_InitToken,
           (CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel))
CK_DECLARE(C_InitPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen))
CK_DECLARE(C_SetPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                      CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen))
CK_DECLARE(C_OpenSession, (CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                           CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession))
CK_DECLARE(C_CloseSession, (CK_SESSION_HANDLE hSession))
CK_DECLARE(C_CloseAllSessions, (CK_SLOT_ID slotID))
CK_DECLARE(C_GetSessionInfo, (CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo))
CK_DECLARE(C_GetOperationState, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                 CK_ULONG_PTR pulOperationStateLen))
CK_DECLARE(C_SetOperationState,
           (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen,
            CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey))
CK_DECLARE(C_Login, (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                     CK_ULONG ulPinLen))
CK_DECLARE(C_Logout, (CK_SESSION_HANDLE hSession))
CK_DECLARE(C_CreateObject, (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject))
CK_DECLARE(C_CopyObject,
           (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
            CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject))
CK_DECLARE(C_DestroyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject))
CK_DECLARE(C_GetObjectSize,
           (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize))
CK_DECLARE(C_GetAttributeValue, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                 CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount))
CK_DECLARE(C_SetAttributeValue, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                 CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount))
CK_DECLARE(C_FindObjectsInit,
           (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount))
CK_DECLARE(C_FindObjects, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                           CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount))
CK_DECLARE(C_FindObjectsFinal, (CK_SESSION_HANDLE hSession))
CK_DECLARE(C_EncryptInit,
           (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))
CK_DECLARE(C_Encrypt, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                       CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen))
CK_DECLARE(C_EncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                             CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen))
CK_DECLARE(C_EncryptFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                            CK_ULONG_PTR pulLastEncryptedPartLen))
CK_DECLARE(C_DecryptInit,
           (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))
CK_DECLARE(C_Decrypt, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                       CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen))
CK_DECLARE(C_DecryptUpdate,
           (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
            CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen))
CK_DECLARE(C_DecryptFinal,
           (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen))
CK_DECLARE(C_DigestInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism))
CK_DECLARE(C_Digest, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                      CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen))
CK_DECLARE(C_DigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen))
CK_DECLARE(C_DigestKey, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey))
CK_DECLARE(C_DigestFinal,
           (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen))
CK_DECLARE(C_SignInit,
           (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))
CK_DECLARE(C_Sign, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                    CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen))
CK_DECLARE(C_SignUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen))
CK_DECLARE(C_SignFinal,
           (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen))
CK_DECLARE(C_SignRecoverInit,
           (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))
CK_DECLARE(C_SignRecover, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                           CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen))
CK_DECLARE(C_VerifyInit,
           (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))
CK_DECLARE(C_Verify, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                      CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen))
CK_DECLARE(C_VerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen))
CK_DECLARE(C_VerifyFinal,
           (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen))
CK_DECLARE(C_VerifyRecoverInit,
           (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))
CK_DECLARE(C_VerifyRecover, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                             CK_ULONG ulSignatureLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen))
CK_DECLARE(C_DigestEncryptUpdate,
           (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
            CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen))
CK_DECLARE(C_DecryptDigestUpdate,
           (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
            CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen))
CK_DECLARE(C_SignEncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                 CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen))
CK_DECLARE(C_DecryptVerifyUpdate,
           (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
            CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen))
CK_DECLARE(C_GenerateKey,
           (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
            CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey))
CK_DECLARE(C_GenerateKeyPair,
           (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
            CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
            CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
            CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey))
CK_DECLARE(C_WrapKey,
           (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
            CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen))
CK_DECLARE(C_UnwrapKey,
           (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
            CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen,
            CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey))
CK_DECLARE(C_DeriveKey,
           (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
            CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey))
CK_DECLARE(C_SeedRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen))
CK_DECLARE(C_GenerateRandom,
           (CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen))
CK_DECLARE(C_GetFunctionStatus, (CK_SESSION_HANDLE hSession))
CK_DECLARE(C_CancelFunction, (CK_SESSION_HANDLE hSession))
CK_DECLARE(C_WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved))
#undef CK_DECLARE

struct CK_FUNCTION_LIST {
    // The library's version comes first, then one pointer per function; dropping or moving a field
    // shifts every later one, so a call through functions-> would land in another function.
    CK_VERSION version;
    CK_C_Initialize C_Initialize;
    CK_C_Finalize C_Finalize;
    CK_C_GetInfo C_GetInfo;
    // The list is obtained through the library's exported C_GetFunctionList; every other call goes
    // through this structure.
    CK_C_GetFunctionList C_GetFunctionList;
    CK_C_GetSlotList C_GetSlotList;
    CK_C_GetSlotInfo C_GetSlotInfo;
    CK_C_GetTokenInfo C_GetTokenInfo;
    CK_C_GetMechanismList C_GetMechanismList;
    CK_C_GetMechanismInfo C_GetMechanismInfo;
    CK_C_InitToken C_InitToken;
    CK_C_InitPIN C_InitPIN;
    // Takes the old and new PIN with their lengths and needs a read-write session.
    CK_C_SetPIN C_SetPIN;
    // Each card operation opens its own session here and closes it with C_CloseSession before
    // returning.
    CK_C_OpenSession C_OpenSession;
    CK_C_CloseSession C_CloseSession;
    CK_C_CloseAllSessions C_CloseAllSessions;
    CK_C_GetSessionInfo C_GetSessionInfo;
    CK_C_GetOperationState C_GetOperationState;
    CK_C_SetOperationState C_SetOperationState;
    // Logs in every session the application has on that card; C_Logout ends it before the session
    // closes.
    CK_C_Login C_Login;
    CK_C_Logout C_Logout;
    CK_C_CreateObject C_CreateObject;
    CK_C_CopyObject C_CopyObject;
    CK_C_DestroyObject C_DestroyObject;
    CK_C_GetObjectSize C_GetObjectSize;
    // Called twice per attribute: first for the length, then into the buffer.
    CK_C_GetAttributeValue C_GetAttributeValue;
    CK_C_SetAttributeValue C_SetAttributeValue;
    // Init, then FindObjects until it reports zero, then Final: only one find operation may be
    // active per session at a time.
    CK_C_FindObjectsInit C_FindObjectsInit;
    CK_C_FindObjects C_FindObjects;
    CK_C_FindObjectsFinal C_FindObjectsFinal;
    CK_C_EncryptInit C_EncryptInit;
    CK_C_Encrypt C_Encrypt;
    CK_C_EncryptUpdate C_EncryptUpdate;
    CK_C_EncryptFinal C_EncryptFinal;
    CK_C_DecryptInit C_DecryptInit;
    CK_C_Decrypt C_Decrypt;
    CK_C_DecryptUpdate C_DecryptUpdate;
    CK_C_DecryptFinal C_DecryptFinal;
    CK_C_DigestInit C_DigestInit;
    CK_C_Digest C_Digest;
    CK_C_DigestUpdate C_DigestUpdate;
    CK_C_DigestKey C_DigestKey;
    CK_C_DigestFinal C_DigestFinal;
    // Starts a sign operation that one completed C_Sign ends; a C_Sign with a null signature only
    // asks the length and leaves it active.
    CK_C_SignInit C_SignInit;
    CK_C_Sign C_Sign;
    CK_C_SignUpdate C_SignUpdate;
    CK_C_SignFinal C_SignFinal;
    CK_C_SignRecoverInit C_SignRecoverInit;
    CK_C_SignRecover C_SignRecover;
    CK_C_VerifyInit C_VerifyInit;
    CK_C_Verify C_Verify;
    CK_C_VerifyUpdate C_VerifyUpdate;
    CK_C_VerifyFinal C_VerifyFinal;
    CK_C_VerifyRecoverInit C_VerifyRecoverInit;
    CK_C_VerifyRecover C_VerifyRecover;
    CK_C_DigestEncryptUpdate C_DigestEncryptUpdate;
    CK_C_DecryptDigestUpdate C_DecryptDigestUpdate;
    CK_C_SignEncryptUpdate C_SignEncryptUpdate;
    CK_C_DecryptVerifyUpdate C_DecryptVerifyUpdate;
    CK_C_GenerateKey C_GenerateKey;
    CK_C_GenerateKeyPair C_GenerateKeyPair;
    CK_C_WrapKey C_WrapKey;
    CK_C_UnwrapKey C_UnwrapKey;
    CK_C_DeriveKey C_DeriveKey;
    CK_C_SeedRandom C_SeedRandom;
    CK_C_GenerateRandom C_GenerateRandom;
    CK_C_GetFunctionStatus C_GetFunctionStatus;
    CK_C_CancelFunction C_CancelFunction;
    // Waits for a card insertion or removal; with CKF_DONT_BLOCK it returns at once.
    CK_C_WaitForSlotEvent C_WaitForSlotEvent;
};

#if defined(_WIN32)
#pragma pack(pop)
#endif
