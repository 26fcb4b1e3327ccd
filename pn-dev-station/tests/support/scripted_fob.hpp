// A scripted fob for the station's own card sequences, behind the provisioning tests' FakeCard:
// it names each command it gets, answers GET DATA, SELECT, GET STATUS, DELETE and INSTALL, and
// plays the card side of an SCP03 handshake from its static keys (derivation and C-MAC through
// OpenSSL, independent of the station's channel code).
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../../../pn-provision/tests/fake_card.hpp"
#include "pn/bytes/bytes.hpp"

namespace pn::station::testing {

using bytes::Bytes;
using bytes::ByteView;
using provision::testing::unhex;

// AES-CMAC of `data` under a 16-byte key.
inline Bytes aes_cmac(ByteView key, ByteView data) {
    std::unique_ptr<EVP_MAC, decltype(&::EVP_MAC_free)> mac(
        ::EVP_MAC_fetch(nullptr, "CMAC", nullptr), &::EVP_MAC_free);
    std::unique_ptr<EVP_MAC_CTX, decltype(&::EVP_MAC_CTX_free)> ctx(::EVP_MAC_CTX_new(mac.get()),
                                                                    &::EVP_MAC_CTX_free);
    char cipher[] = "AES-128-CBC";
    const std::array<OSSL_PARAM, 2> params{
        ::OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
        ::OSSL_PARAM_construct_end()};
    Bytes out(16);
    std::size_t length = 0;
    if (!ctx || ::EVP_MAC_init(ctx.get(), key.data(), key.size(), params.data()) != 1 ||
        ::EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
        ::EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1) {
        out.clear();
    }
    return out;
}

// SCP03 derivation, one block: 11 x 00, constant, 00, L, 01, context; cut to L bits.
inline Bytes scp03_kdf(ByteView key, std::uint8_t constant, std::uint16_t bits, ByteView context) {
    Bytes input(11, 0x00);
    input.insert(input.end(), {constant, 0x00, static_cast<std::uint8_t>(bits >> 8),
                               static_cast<std::uint8_t>(bits & 0xFF), 0x01});
    input.insert(input.end(), context.begin(), context.end());
    Bytes out = aes_cmac(key, input);
    out.resize(bits / 8);
    return out;
}

// C-MAC (8 bytes) of a command whose Lc already counts the MAC: CMAC(chaining || header, Lc, data).
inline Bytes c_mac_of(ByteView s_mac, ByteView chaining, ByteView command_without_mac) {
    Bytes input(chaining.begin(), chaining.end());
    input.insert(input.end(), command_without_mac.begin(), command_without_mac.end());
    Bytes out = aes_cmac(s_mac, input);
    out.resize(8);
    return out;
}

class ScriptedFob {
  public:
    // Static keys of its issuer domain (C7E3 by default, the development profile).
    Bytes k_enc = unhex("f8ae264171db701a3a4ab02ed57ea3c3");
    Bytes k_mac = unhex("bf4675d41ac22f867a1a173437d94df0");
    std::uint8_t key_version = 0x30;
    Bytes card_challenge = unhex("1122334455667788");
    bool instance_present = true;

    // Replaces the answer (data + SW) to a named command.
    std::map<std::string, Bytes> answers;
    // Commands whose exchange fails (the transport sees a removed card).
    std::set<std::string> dead;

    // What it got, by name and as bytes.
    std::vector<std::string> names;
    std::vector<Bytes> commands;
    bool mac_mismatch = false;

    static std::string name_of(ByteView c) {
        if (c.size() < 4) {
            return "?";
        }
        const auto cla = c[0];
        const auto ins = c[1];
        if (cla == 0x00 && ins == 0xA4) {
            if (c.size() == 5) {
                return "SELECT";
            }
            return c[4] == 0x08 ? "SELECT ISD" : c[4] == 0x05 ? "SELECT PN" : "SELECT ?";
        }
        if (cla == 0xFF && ins == 0xCA) {
            return "UID";
        }
        if (cla == 0x80 && ins == 0xCA) {
            return c[2] == 0x00 && c[3] == 0xFE   ? "GET DATA QZT"
                   : c[2] == 0x01 && c[3] == 0x51 ? "GET DATA CHIP"
                                                  : "GET DATA ?";
        }
        if (ins == 0xF2) {
            return "GET STATUS";
        }
        if (ins == 0x50) {
            return "INITIALIZE UPDATE";
        }
        if (ins == 0x82) {
            return "EXTERNAL AUTHENTICATE";
        }
        if (ins == 0xE4) {
            return "DELETE";
        }
        if (ins == 0xE6) {
            return "INSTALL";
        }
        return "?";
    }

    std::optional<Bytes> answer(ByteView c) {
        const std::string name = name_of(c);
        names.push_back(name);
        commands.emplace_back(c.begin(), c.end());
        if (dead.contains(name)) {
            return std::nullopt;
        }
        if (const auto it = answers.find(name); it != answers.end()) {
            return it->second;
        }
        if (name == "SELECT PN") {
            return instance_present ? Bytes{0x90, 0x00} : Bytes{0x6A, 0x82};
        }
        if (name == "UID") {
            return with_sw(unhex("04f364f29e7ee6"));
        }
        if (name == "INITIALIZE UPDATE" && c.size() >= 13) {
            host_challenge_.assign(c.begin() + 5, c.begin() + 13);
            Bytes data = unhex("a627fbb79a9222304174");
            data.insert(data.end(), {key_version, 0x03, 0x70});
            data.insert(data.end(), card_challenge.begin(), card_challenge.end());
            const Bytes card_cryptogram = scp03_kdf(session_mac(), 0x00, 64, context());
            data.insert(data.end(), card_cryptogram.begin(), card_cryptogram.end());
            data.insert(data.end(), {0x00, 0x00, 0x2A});
            return with_sw(data);
        }
        if (name == "EXTERNAL AUTHENTICATE") {
            return external_authenticate(c);
        }
        if (name == "DELETE") {
            instance_present = false;
        }
        if (name == "INSTALL") {
            instance_present = true;
        }
        return Bytes{0x90, 0x00};
    }

    // Plugs the fob into a FakeCard.
    void attach(provision::testing::FakeCard& card) {
        card.respond = [this](ByteView c) { return answer(c); };
    }

  private:
    static Bytes with_sw(Bytes data) {
        data.insert(data.end(), {0x90, 0x00});
        return data;
    }
    Bytes context() const {
        Bytes ctx = host_challenge_;
        ctx.insert(ctx.end(), card_challenge.begin(), card_challenge.end());
        return ctx;
    }
    Bytes session_mac() const { return scp03_kdf(k_mac, 0x06, 128, context()); }

    // 84 82 level 00 10, host cryptogram, C-MAC over the zero chaining value.
    Bytes external_authenticate(ByteView c) {
        const Bytes s_mac = session_mac();
        const Bytes host_cryptogram = scp03_kdf(s_mac, 0x01, 64, context());
        const Bytes zero(16, 0x00);
        const bool ok = c.size() == 21 && c[4] == 0x10 &&
                        std::equal(host_cryptogram.begin(), host_cryptogram.end(), c.begin() + 5) &&
                        c_mac_of(s_mac, zero, c.first(13)) == Bytes(c.begin() + 13, c.end());
        if (!ok) {
            mac_mismatch = true;
            return Bytes{0x63, 0x00};
        }
        return Bytes{0x90, 0x00};
    }

    Bytes host_challenge_;
};

// The commands the fob was sent, in order, each retried exchange counted once.
inline std::vector<std::string> exchanges(const ScriptedFob& fob) {
    std::vector<std::string> out;
    for (const auto& name : fob.names) {
        if (out.empty() || out.back() != name) {
            out.push_back(name);
        }
    }
    return out;
}

}  // namespace pn::station::testing
