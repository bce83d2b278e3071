/*
 * Loads a private key from a file and creates new key files. ReadKeyFile accepts only a regular
 * file closed to group and others, reads it into a buffer that is wiped on return, and leaves the
 * format to Signer::Parse. CreateKeyFile generates a key, parses it back and derives the verifier
 * key before it touches the disk, so a failure in those steps leaves no file behind.
 */
#include "note/key_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pm::note {
namespace {

constexpr size_t kMaxKeyFileSize = 4096;

// Closes the descriptor it owns.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Holds the file's bytes and wipes them when it goes.
struct SecretText {
  std::string text;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

std::unexpected<Error> fileError(const std::string& path, std::string_view what) {
  return InvalidArgumentError(path + ": " + std::string(what));
}

// Reads errno, so it must be called before anything else that may change it.
std::unexpected<Error> errnoError(const std::string& path, std::string_view step) {
  return fileError(path, std::string(step) + ": " + std::strerror(errno));
}

}  // namespace

Result<Signer> ReadKeyFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return errnoError(path, "cannot open");
  // The mode is taken from the open file, so the file checked is the file read.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return errnoError(path, "cannot stat");
  if (!S_ISREG(st.st_mode)) return fileError(path, "is not a regular file");
  // One bit for group or others is enough to refuse: 0640 leaves 040 and fails, while 0600 and
  // 0400 leave 0 and pass.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fileError(path, std::string("is open to group or others (mode ") + mode +
                               "); only its owner may have access: chmod 600");
  }
  SecretText content;
  // One byte more than allowed, so that too large a file is noticed: 4096 bytes pass, a 4097th
  // makes got exceed the limit. Sizing it once also keeps the buffer in place while the key is
  // read.
  content.text.resize(kMaxKeyFileSize + 1);
  size_t got = 0;
  while (got < content.text.size()) {
    const ssize_t n = ::read(fd.get(), content.text.data() + got, content.text.size() - got);
    // A signal interrupted the call before any byte came; try again. A short read is no error
    // either, the loop goes on until end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError(path, "cannot read");
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxKeyFileSize) return fileError(path, "is larger than a key file");
  std::string_view key(content.text.data(), got);
  // Takes off the one newline CreateKeyFile adds; any further one stays and is left to the parser.
  if (key.ends_with('\n')) key.remove_suffix(1);
  auto signer = Signer::Parse(key);
  if (!signer) return fileError(path, signer.error().message);
  return signer;
}

Result<std::string> CreateKeyFile(const std::string& path, std::string_view name) {
  auto generated = GeneratePrivateKey(name);
  if (!generated) return std::unexpected(std::move(generated.error()));
  SecretText key{std::move(*generated)};
  auto signer = Signer::Parse(key.text);
  if (!signer) return std::unexpected(std::move(signer.error()));
  auto verifier = signer->MakeVerifier();
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  key.text.push_back('\n');

  // O_EXCL makes an existing path an error, so a key already there is never overwritten.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return errnoError(path, "cannot create");
  // The umask may only take bits away; set the mode explicitly all the same.
  if (::fchmod(fd.get(), 0600) != 0) return errnoError(path, "cannot set mode 0600");
  size_t put = 0;
  while (put < key.text.size()) {
    const ssize_t n = ::write(fd.get(), key.text.data() + put, key.text.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before unlink, which may set errno itself. The file removed is the
      // one created above.
      const auto err = errnoError(path, "cannot write");
      ::unlink(path.c_str());
      return err;
    }
    put += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return errnoError(path, "cannot sync");
  // The public half, for the caller to hand out; the private text stays in the file.
  return verifier->String();
}

}  // namespace pm::note
