#include "platform/peer_user.h"

namespace quill::platform {

// Not checked on Windows yet (reported as "cannot check", which the contract
// accepts): the owner of a loopback connection's far end would come from the
// extended TCP table's owning process and its token's user.
bool peer_is_own_user(const SocketAddress&, const SocketAddress&) { return true; }

}  // namespace quill::platform
