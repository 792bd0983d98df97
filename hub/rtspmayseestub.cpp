// Stand-in for who may see which camera until the users file names each user's cameras: every
// user may see every camera.
#include "hub/auth.h"

bool Authenticator::maysee(std::string_view, std::string_view) const {
    return true;
}
