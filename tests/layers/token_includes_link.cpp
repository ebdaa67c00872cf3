// Built only by the layer test: a token-level source reaching up into link.
#include "token/cryptoki.h"
#include "link/http.h"
