// The credential store on the Windows Credential Manager: generic credentials of the current
// user, kept on this machine (not roamed), the secret stored as the exact bytes given.
#include <windows.h>

#include <wincred.h>

#include "platform/credential_store.h"
#include "platform/windows/win_util.h"

namespace ostvald::platform {

std::string_view CredentialStoreName() { return "Windows Credential Manager"; }

base::Status WriteCredential(std::string_view target, std::string_view user_name, std::string_view secret) {
  // A secret of exactly the limit passes. The check also keeps the later cast of the size to DWORD
  // from cutting anything off.
  if (secret.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) {
    return base::Failf("the secret is {} bytes, more than the {} a credential holds", secret.size(),
                       CRED_MAX_CREDENTIAL_BLOB_SIZE);
  }
  // The record holds bare pointers into these two strings, so both must live until CredWriteW has
  // returned.
  std::wstring target_name = win::Widen(target);
  std::wstring user = win::Widen(user_name);
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target_name.data();
  credential.CredentialBlobSize = DWORD(secret.size());
  // The field is not const, but CredWriteW only reads the bytes. They need no closing zero,
  // because the size is given separately.
  credential.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()));
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  credential.UserName = user.data();
  // An existing credential with the same target and type is replaced.
  if (!CredWriteW(&credential, 0)) return std::unexpected(win::SystemError("CredWriteW", GetLastError()));
  return base::Ok();
}

base::Result<std::string> ReadCredential(std::string_view target) {
  const std::wstring target_name = win::Widen(target);
  PCREDENTIALW credential = nullptr;
  // Target and type together identify a credential, so the type must be the one WriteCredential
  // used.
  if (!CredReadW(target_name.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
    const DWORD code = GetLastError();
    // Absence gets its own kind, so that a caller can tell "nothing stored" from a failed read.
    if (code == ERROR_NOT_FOUND) return base::Fail("credential not found", base::ErrorKind::kNotFound);
    return std::unexpected(win::SystemError("CredReadW", code));
  }
  std::string secret;
  // An empty blob is not an error: the caller gets an empty string.
  if (credential->CredentialBlob != nullptr && credential->CredentialBlobSize > 0) {
    secret.assign(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
  }
  // The copy in the record is wiped before it goes back to the system.
  if (credential->CredentialBlob != nullptr) SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
  // The record and its blob are one allocation, so the secret must be copied out and the blob
  // wiped before this call.
  CredFree(credential);
  return secret;
}

base::Status DeleteCredential(std::string_view target) {
  const std::wstring target_name = win::Widen(target);
  if (!CredDeleteW(target_name.c_str(), CRED_TYPE_GENERIC, 0)) {
    const DWORD code = GetLastError();
    // Deleting twice is therefore an error the second time, recognizable by its kind.
    if (code == ERROR_NOT_FOUND) return base::Fail("credential not found", base::ErrorKind::kNotFound);
    return std::unexpected(win::SystemError("CredDeleteW", code));
  }
  return base::Ok();
}

}  // namespace ostvald::platform
