// A PKCS#11 module under test with one "VAV-pas 00042" card carrying one
// authentication certificate (CKA_ID 01) and its RSA-2048 key, PIN 1234:
// either the virtual card reader or SoftHSM2 filled over PKCS#11.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/cards.h"

enum module_kind { vreader_module, softhsm_module };

struct loaded_module {
    module_kind kind = vreader_module;
    std::string dir; // reader root or SoftHSM2 state directory
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_SLOT_ID slot = 0;
    byte_string cert_der;
};

// Sets up the card and initialises the module for threads (CKF_OS_LOCKING_OK).
// Fails the test (fatal) when the module cannot be brought up.
void open_module(module_kind kind, loaded_module &m);
void close_module(loaded_module &m);

// The single object matching a template, searched one at a time; 0 if none, and
// a test failure when more than one matches.
CK_OBJECT_HANDLE find_one(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s, CK_ATTRIBUTE *tmpl,
                          CK_ULONG count);
CK_OBJECT_HANDLE find_certificate(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s);
CK_OBJECT_HANDLE find_private_key(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s,
                                  const byte_string &id);

std::string blank_trimmed(const CK_UTF8CHAR *text, size_t size);
