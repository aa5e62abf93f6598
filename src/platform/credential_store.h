// The operating system's store of secrets for the current user. A credential is kept under
// a target name (also its label) with a user name; its secret is stored as the exact bytes
// given. Nothing here ever writes a secret to a file, a log or an error text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostvald::platform {

// What the store is called in messages ("Secret Service" on Linux).
std::string_view CredentialStoreName();

// Creates or replaces the credential of the target.
base::Status WriteCredential(std::string_view target, std::string_view user_name, std::string_view secret);
// The secret of the target; an error of kind kNotFound when there is none.
base::Result<std::string> ReadCredential(std::string_view target);
// Removes the credential of the target; an error of kind kNotFound when there is none.
base::Status DeleteCredential(std::string_view target);

}  // namespace ostvald::platform
