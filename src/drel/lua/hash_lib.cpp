/*
 * Installs a global `hash` table whose `md5` function digests its text argument with OpenSSL and
 * returns the digest as lowercase hexadecimal; install_library runs the installation and reports a
 * failure as a "Hash" error.
 */
#include "drel/lua/hash_lib.hpp"

#include <openssl/evp.h>

#include <lua.hpp>

#include "drel/lua/support.hpp"
#include "drel/lua/text_argument.hpp"

namespace drel::lua::hash_lib {
namespace {

// Fetched once: EVP_md5() would look the algorithm up again at every digest.
const EVP_MD* md5_algorithm() {
  // Initialised once per process; if the fetch fails the null pointer stays, and every call then
  // raises the Lua error below.
  static const EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return algorithm;
}

int md5(lua_State* L) {
  const std::string_view text = check_text(L, 1);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const EVP_MD* algorithm = md5_algorithm();
  if (algorithm == nullptr ||
      EVP_Digest(text.data(), text.size(), digest, &size, algorithm, nullptr) != 1) {
    return luaL_error(L, "MD5 digest failed");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  // Two digits per digest byte with no terminator, so the push passes the length.
  char hex[2 * EVP_MAX_MD_SIZE];
  for (unsigned int i = 0; i < size; ++i) {
    // High nibble first: byte 0xA7 gives "a7".
    hex[2 * i] = HEX[digest[i] >> 4];
    hex[2 * i + 1] = HEX[digest[i] & 0xF];
  }
  lua_pushlstring(L, hex, 2 * size);
  return 1;
}

}  // namespace

std::expected<void, error::Error> load(lua_State* L) {
  const auto install = [](lua_State* l) {
    lua_createtable(l, 0, 1);
    lua_pushcfunction(l, md5);
    lua_setfield(l, -2, "md5");
    set_global(l, "hash");
  };
  return install_library(L, "Hash", install);
}

}  // namespace drel::lua::hash_lib
