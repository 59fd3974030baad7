#include "launcher/files/ops.hpp"

#include <array>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "launcher/service_error.hpp"
#include "platform/os/file.hpp"
#include "platform/os/replace.hpp"

namespace qm_launcher::files {

qm::Error system_error(std::error_code ec) { return qm::Error(ServiceError::io(ec)); }

qm::Result<void> check(std::error_code ec) {
  if (ec) {
    return std::unexpected(system_error(ec));
  }
  return {};
}

namespace {

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

qm::Result<FileDigest> sha256_file(const std::filesystem::path& path) {
  auto file = qm_os::File::open(path, qm_os::FileMode::Read);
  if (!file) {
    return context_opening(qm::Result<FileDigest>(std::unexpected(system_error(file.error()))),
                           path);
  }
  file->advise_sequential();

  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return qm::fail("SHA-256 is not available");
  }
  constexpr std::size_t kPiece = 65536;
  std::vector<std::byte> buffer(kPiece);
  std::uint64_t total = 0;
  for (;;) {
    auto n = file->read(buffer);
    if (!n) {
      return std::unexpected(system_error(n.error()));
    }
    EVP_DigestUpdate(ctx.get(), buffer.data(), *n);
    total += *n;
    if (*n < buffer.size()) {
      break;  // the file ended
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return FileDigest{.size = total, .sha256 = std::move(hex)};
}

qm::Result<void> write_text(const std::filesystem::path& path, std::string_view text) {
  return check(qm_os::replace_file_with(path, text));
}

qm::Result<void> rename_replacing(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  return check(qm_os::rename_replacing(from, to));
}

}  // namespace qm_launcher::files
