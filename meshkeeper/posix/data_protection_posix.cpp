// The per-user key file and AES-256-GCM sealing behind data_protection.
//
// The key file is made on first use: 32 random bytes written to a temporary file
// of mode 0600 and linked to the key file's name, so that processes racing to make
// it all end with the one that was linked first. A key file that is not a regular
// 32-byte file of this user with mode 0600 (a symbolic link included) is refused.
#include "configuration/data_protection.h"

#include "config_directory.h"
#include "devedaz_utility/devedaz_utility.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace data_protection {

namespace {

constexpr std::size_t key_size = 32;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
constexpr unsigned char format_version = 1;
// Tokens are small; anything larger than this is not ours.
constexpr std::size_t max_plain_size = 1024 * 1024;

// The key, wiped when it goes out of scope.
struct user_key
{
    unsigned char bytes[key_size] = {};
    ~user_key() { zel::devedaz_utility::secure_zero_memory(bytes, sizeof bytes); }
};

struct cipher_context
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ~cipher_context() { EVP_CIPHER_CTX_free(ctx); }
};

bool write_all(int fd, const unsigned char *data, std::size_t size)
{
    while (size) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads an existing key file. 0, ENOENT when there is none, or why it is refused.
int read_key(const std::string &path, user_key &key)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno == ELOOP ? EPERM : errno;
    struct stat st;
    int error = 0;
    if (::fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600)
        error = EPERM;
    else if (st.st_size != static_cast<off_t>(key_size))
        error = EINVAL;
    std::size_t got = 0;
    while (!error && got < key_size) {
        const ssize_t n = ::read(fd, key.bytes + got, key_size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            error = n < 0 ? errno : EINVAL;
        else
            got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return error;
}

// Makes a new key file unless another process has made one first.
int make_key(const std::string &path)
{
    user_key key;
    if (RAND_bytes(key.bytes, key_size) != 1)
        return EIO;
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = 0;
    if (::fchmod(fd, 0600) != 0)
        error = errno;
    else if (!write_all(fd, key.bytes, key_size) || ::fsync(fd) != 0)
        error = EIO;
    ::close(fd);
    if (!error && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST)
        error = errno;
    ::unlink(temp.c_str());
    return error;
}

int load_key(user_key &key)
{
    const std::string path = key_file_path();
    int error = read_key(path, key);
    if (error != ENOENT)
        return error;
    if ((error = make_key(path)) != 0)
        return error;
    return read_key(path, key);
}

} // namespace

std::string key_file_path()
{
    return zel::devedaz_utility::join_path(get_config_directory(), "data_protection.key");
}

int protect(const std::string &plain, const std::string &entropy,
            std::vector<unsigned char> &protected_data)
{
    protected_data.clear();
    if (plain.size() > max_plain_size || entropy.size() > INT_MAX)
        return EINVAL;
    user_key key;
    if (const int error = load_key(key))
        return error;

    std::vector<unsigned char> out(1 + nonce_size + plain.size() + tag_size);
    out[0] = format_version;
    unsigned char *nonce = &out[1];
    unsigned char *cipher = nonce + nonce_size;
    if (RAND_bytes(nonce, nonce_size) != 1)
        return EIO;
    cipher_context c;
    int n = 0;
    int extra = 0;
    const bool ok =
        c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1 &&
        EVP_EncryptUpdate(c.ctx, nullptr, &n,
                          reinterpret_cast<const unsigned char *>(entropy.data()),
                          static_cast<int>(entropy.size())) == 1 &&
        EVP_EncryptUpdate(c.ctx, cipher, &n, reinterpret_cast<const unsigned char *>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(c.ctx, cipher + n, &extra) == 1 &&
        static_cast<std::size_t>(n + extra) == plain.size() &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, tag_size, cipher + plain.size()) == 1;
    if (!ok)
        return EIO;
    protected_data.swap(out);
    return 0;
}

int unprotect(const std::vector<unsigned char> &protected_data, const std::string &entropy,
              std::string &plain)
{
    plain.clear();
    if (protected_data.size() < 1 + nonce_size + tag_size ||
        protected_data.size() > 1 + nonce_size + max_plain_size + tag_size ||
        protected_data[0] != format_version || entropy.size() > INT_MAX)
        return EBADMSG;
    user_key key;
    if (const int error = load_key(key))
        return error;

    const unsigned char *nonce = &protected_data[1];
    const unsigned char *cipher = nonce + nonce_size;
    const std::size_t cipher_size = protected_data.size() - 1 - nonce_size - tag_size;
    // The tag is handed over as a copy: OpenSSL's control call takes a non-const pointer.
    unsigned char tag[tag_size];
    std::copy(cipher + cipher_size, cipher + cipher_size + tag_size, tag);

    std::string out(cipher_size, '\0');
    cipher_context c;
    int n = 0;
    int extra = 0;
    const bool ok =
        c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1 &&
        EVP_DecryptUpdate(c.ctx, nullptr, &n,
                          reinterpret_cast<const unsigned char *>(entropy.data()),
                          static_cast<int>(entropy.size())) == 1 &&
        EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char *>(&out[0]), &n, cipher,
                          static_cast<int>(cipher_size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, tag_size, tag) == 1 &&
        EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char *>(&out[0]) + n, &extra) == 1;
    if (!ok) {
        zel::devedaz_utility::secure_zero_memory(&out[0], out.size());
        return EBADMSG;
    }
    plain.swap(out);
    return 0;
}

} // namespace data_protection
