// The temporary-DH callback of the server contexts: the library marks it as an old interface,
// so it lives apart from the rest of the TLS support.
#include "util/tls/SSLSupport.h"

#include <openssl/dh.h>
#include <openssl/ssl.h>

dh_st* SSLSupport::tmpDHCallback(ssl_st*, int, int)
{
    // Smaller sets fail at the library's default security level, so every request gets 2048.
    SSLSupport* support = instance();
    return support ? support->getDHParams(2048) : nullptr;
}

namespace arssl {

void setTmpDHCallback(ssl_ctx_st* context)
{
    SSL_CTX_set_tmp_dh_callback(context, &SSLSupport::tmpDHCallback);
}

} // namespace arssl
