// SHA-1 through the system's CNG (bcrypt); Base64 is a few lines of our own.
#include <windows.h>

#include <bcrypt.h>

#include <new>

#include "platform/crypto.h"

namespace tamsel::crypto {
namespace {

constexpr ULONG kSha1Length = 20;

// Owns both CNG handles. The hash is destroyed before the provider it was created from, and a
// handle still null is skipped, so a partly set up context can be deleted too.
struct HashContext {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~HashContext() {
        if (hash != nullptr)
            ::BCryptDestroyHash(hash);
        if (algorithm != nullptr)
            ::BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

HashContext* hash_context(const std::unique_ptr<void, Sha1::ContextDeleter>& context) {
    return static_cast<HashContext*>(context.get());
}

}  // namespace

std::string sha1_hex(std::string_view data) {
    Sha1 hash;
    hash.update(data);
    return hash.finish_hex();
}

void Sha1::ContextDeleter::operator()(void* context) const {
    delete static_cast<HashContext*>(context);
}

// context_ owns the HashContext before either call is made, so when the constructor throws, the
// member's deleter still releases whatever was opened.
Sha1::Sha1() : context_(new HashContext) {
    HashContext* context = hash_context(context_);
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&context->algorithm, BCRYPT_SHA1_ALGORITHM,
                                                      nullptr, 0)) ||
        !BCRYPT_SUCCESS(
            ::BCryptCreateHash(context->algorithm, &context->hash, nullptr, 0, nullptr, 0, 0)))
        throw std::bad_alloc();
}

void Sha1::update(std::string_view data) {
    // BCryptHashData takes a 32-bit length.
    constexpr std::size_t kPiece = 1u << 30;
    // Data of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB, hashed as one stream; empty data
    // makes no call.
    while (!data.empty()) {
        std::string_view piece = data.substr(0, kPiece);
        ::BCryptHashData(hash_context(context_)->hash,
                         reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data())),
                         static_cast<ULONG>(piece.size()), 0);
        data.remove_prefix(piece.size());
    }
}

// Finishing uses up the hash object, so update must not follow. The array's size is the digest
// length, which makes lower_hex return 40 digits.
std::string Sha1::finish_hex() {
    unsigned char digest[kSha1Length];
    ::BCryptFinishHash(hash_context(context_)->hash, digest, kSha1Length, 0);
    return detail::lower_hex(digest);
}

std::string base64_unpadded(std::span<const unsigned char> data) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Room for the padded length, an upper bound since no "=" is written.
    out.reserve(4 * ((data.size() + 2) / 3));
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Three bytes form one 24-bit number, read as four 6-bit indexes from the top: "foo" is
        // 0x666F6F, giving 25, 38, 61, 47, or "Zm9v".
        unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    // One byte left over gives two characters and two give three, with the missing low bits as
    // zero: "f" gives indexes 25 and 32, or "Zg". The second byte is read only when it exists.
    if (std::size_t rest = data.size() - i; rest > 0) {
        unsigned v = unsigned{data[i]} << 16;
        if (rest == 2)
            v |= unsigned{data[i + 1]} << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        if (rest == 2)
            out.push_back(kAlphabet[(v >> 6) & 63]);
    }
    return out;
}

}  // namespace tamsel::crypto
