#pragma once
// The minisign public key that release packages are signed against, chosen
// when the program is built (QEL_UPDATER_PUBLIC_KEY_FILE; the product's own key
// by default). Only the public half is ever compiled in: the secret key
// belongs to whoever signs releases and never enters this repository.
// Rotating it means shipping a build with the new public key, signed with the
// old secret key, before any package is signed with the new one. Any thread.
#include <string>
#include <string_view>

namespace context {

// The key file's text, as `minisign -G` wrote it.
std::string_view updater_public_key_file();
// Its Base64 encoding: the updater's `pubkey` setting.
const std::string& updater_public_key();

}  // namespace context
