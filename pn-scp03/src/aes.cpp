#include "pn/scp03/aes.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

namespace pn::scp03 {
namespace {

struct MacFree {
    void operator()(EVP_MAC* m) const { ::EVP_MAC_free(m); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { ::EVP_MAC_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { ::EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
struct CipherFree {
    void operator()(EVP_CIPHER* c) const { ::EVP_CIPHER_free(c); }
};

// A CMAC context with its cipher resolved, made once for the process: each call copies it
// instead of fetching the MAC and the cipher by name again. OpenSSL copies only a keyed CMAC
// context, so this one is keyed with zeros. Null when OpenSSL has no CMAC.
const EVP_MAC_CTX* cmac_template() {
    static const MacCtx ctx = [] {
        const std::unique_ptr<EVP_MAC, MacFree> mac(::EVP_MAC_fetch(nullptr, "CMAC", nullptr));
        MacCtx made(mac ? ::EVP_MAC_CTX_new(mac.get()) : nullptr);
        char cipher_name[] = "AES-128-CBC";
        const OSSL_PARAM params[] = {
            ::OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher_name, 0),
            ::OSSL_PARAM_construct_end(),
        };
        const std::array<std::uint8_t, 16> zero_key{};
        if (made && ::EVP_MAC_init(made.get(), zero_key.data(), zero_key.size(), params) != 1) {
            made.reset();
        }
        return made;
    }();
    return ctx.get();
}

// The AES-128-CBC implementation, fetched once (the built-in table entry is fetched on every init).
const EVP_CIPHER* aes128_cbc() {
    static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(
        ::EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
    return cipher.get();
}

// Raw AES-128 in CBC mode without padding; an OpenSSL failure here means a broken library.
void cbc_encrypt_into(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> iv,
                      bytes::ByteView data, std::uint8_t* out) {
    CipherCtx ctx(::EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || aes128_cbc() == nullptr ||
        ::EVP_EncryptInit_ex(ctx.get(), aes128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        ::EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        ::EVP_EncryptUpdate(ctx.get(), out, &len, data.data(), static_cast<int>(data.size())) !=
            1 ||
        ::EVP_EncryptFinal_ex(ctx.get(), out + len, &len) != 1) {
        throw std::runtime_error("AES-128-CBC failed");
    }
}

}  // namespace

Block16 aes128_cmac(std::span<const std::uint8_t, 16> key, bytes::ByteView data) {
    const EVP_MAC_CTX* keyless = cmac_template();
    // The copy holds the key schedule; freeing it cleanses it.
    const MacCtx ctx(keyless != nullptr ? ::EVP_MAC_CTX_dup(keyless) : nullptr);
    Block16 out{};
    std::size_t out_len = 0;
    if (!ctx || ::EVP_MAC_init(ctx.get(), key.data(), key.size(), nullptr) != 1 ||
        ::EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
        ::EVP_MAC_final(ctx.get(), out.data(), &out_len, out.size()) != 1 ||
        out_len != out.size()) {
        throw std::runtime_error("AES-CMAC failed");
    }
    return out;
}

void Cmac128::Free::operator()(evp_mac_ctx_st* c) const {
    ::EVP_MAC_CTX_free(c);
}

Cmac128::Cmac128(std::span<const std::uint8_t, 16> key) {
    const EVP_MAC_CTX* keyless = cmac_template();
    MacCtx ctx(keyless != nullptr ? ::EVP_MAC_CTX_dup(keyless) : nullptr);
    if (!ctx || ::EVP_MAC_init(ctx.get(), key.data(), key.size(), nullptr) != 1) {
        throw std::runtime_error("AES-CMAC failed");
    }
    ctx_.reset(ctx.release());
}

Block16 Cmac128::mac(bytes::ByteView data) const {
    // A null key restarts the MAC on the key schedule already held.
    Block16 out{};
    std::size_t out_len = 0;
    if (!ctx_ || ::EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) != 1 ||
        ::EVP_MAC_update(ctx_.get(), data.data(), data.size()) != 1 ||
        ::EVP_MAC_final(ctx_.get(), out.data(), &out_len, out.size()) != 1 ||
        out_len != out.size()) {
        throw std::runtime_error("AES-CMAC failed");
    }
    return out;
}

bytes::Bytes aes128_cbc_encrypt(std::span<const std::uint8_t, 16> key,
                                std::span<const std::uint8_t, 16> iv, bytes::ByteView data) {
    if (data.size() % 16 != 0) {
        return {};
    }
    bytes::Bytes out(data.size() + 16);
    cbc_encrypt_into(key, iv, data, out.data());
    out.resize(data.size());
    return out;
}

Block16 aes128_encrypt_block(std::span<const std::uint8_t, 16> key,
                             std::span<const std::uint8_t, 16> block) {
    const Block16 zero_iv{};
    std::array<std::uint8_t, 32> out{};
    cbc_encrypt_into(key, zero_iv, block, out.data());
    Block16 result{};
    std::copy_n(out.begin(), 16, result.begin());
    return result;
}

bytes::Bytes pad_iso9797_m2(bytes::ByteView data) {
    // The final size first: a buffer that grew would leave an unwiped copy of the data behind.
    bytes::Bytes out;
    out.reserve((data.size() / 16 + 1) * 16);
    out.assign(data.begin(), data.end());
    out.push_back(0x80);
    while (out.size() % 16 != 0) {
        out.push_back(0x00);
    }
    return out;
}

bool constant_time_eq(std::span<const std::uint8_t, 8> a, std::span<const std::uint8_t, 8> b) {
    return ::CRYPTO_memcmp(a.data(), b.data(), 8) == 0;
}

}  // namespace pn::scp03
