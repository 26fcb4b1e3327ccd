// No secret leaves the station in text: one whole provision run with every log target at trace,
// and every 8-byte run of every key, seed, token and passphrase looked for, in hex (either case,
// with or without blanks) and in Base64 (standard and URL alphabet), in everything an operator
// or a log reader can see.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/station_bench.hpp"
#include "pn/log/log.hpp"
#include "pn/station/log_capture.hpp"
#include "support/keyservice_control.hpp"

namespace pn::station {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::BenchStation;
using testing::JobOutcome;
using testing::KeyServiceControl;

// Bench reader slot used for every remove, insert, wait and run_job call in this test.
constexpr int kReader = 0;

using Bytes = std::vector<std::uint8_t>;

// Parses two characters at a time as one hex byte, so "0aF3" gives {0x0a, 0xf3}. A trailing odd
// digit is dropped because the loop needs both characters of a pair.
Bytes unhex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Takes the characters themselves as the bytes; used for secrets that are text, such as tokens and
// the passphrase.
Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Writes the high nibble first. When spaced, it puts one blank between bytes with none at the end,
// so {0xAB, 0x01} becomes "AB 01" in upper case or "ab01" unspaced in lower case.
std::string hex(const Bytes& b, bool upper, bool spaced) {
    static constexpr char kLower[] = "0123456789abcdef";
    static constexpr char kUpper[] = "0123456789ABCDEF";
    const char* digits = upper ? kUpper : kLower;
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (spaced && i > 0) {
            out += ' ';
        }
        out += digits[b[i] >> 4];
        out += digits[b[i] & 0x0F];
    }
    return out;
}

// EVP_EncodeBlock writes 4 characters per started 3-byte group and then a NUL, hence the +1 in the
// buffer size. The resize to the returned length drops that NUL. Six bytes give exactly 8
// characters with no '='. The URL form only swaps '+' and '/'; any '=' padding stays.
std::string base64(const Bytes& b, bool url) {
    std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
    const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(),
                                    static_cast<int>(b.size()));
    out.resize(static_cast<std::size_t>(n));
    if (url) {
        for (auto& c : out) {
            c = c == '+' ? '-' : c == '/' ? '_' : c;
        }
    }
    return out;
}

// EVP_DecodeBlock returns a length that counts padding as zero bytes, so one byte is taken off per
// trailing '='. For example, "QUI=" decodes to n = 3, which becomes size 2. Bad input gives n < 0,
// and then the result is empty. The buffer of text.size() bytes is enough, since decoding shrinks
// by a quarter.
Bytes unbase64(const std::string& text) {
    Bytes out(text.size(), 0);
    const int n = ::EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                    static_cast<int>(text.size()));
    if (n < 0) {
        return {};
    }
    std::size_t size = static_cast<std::size_t>(n);
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) {
        --size;
    }
    out.resize(size);
    return out;
}

// The name only labels failure messages; the bytes are what gets scanned.
struct Secret {
    std::string name;
    Bytes bytes;
};

// Every form in which an 8-byte run of a secret could show up in text: the bytes themselves,
// hex in both cases with and without blanks, and the Base64 forms of each aligned 6-byte group
// (any Base64 text holding 8 bytes of the secret holds one of them).
std::vector<std::string> needles(const Bytes& secret) {
    std::vector<std::string> out;
    // There is one overlapping window per offset, so a 32-byte key gives 25 windows with 7 forms
    // each. A secret shorter than 8 bytes gives no needles at all, which is why the test checks
    // sizes later.
    for (std::size_t i = 0; i + 8 <= secret.size(); ++i) {
        const Bytes window(secret.begin() + static_cast<std::ptrdiff_t>(i),
                           secret.begin() + static_cast<std::ptrdiff_t>(i + 8));
        out.emplace_back(window.begin(), window.end());
        for (const bool upper : {false, true}) {
            for (const bool spaced : {false, true}) {
                out.push_back(hex(window, upper, spaced));
            }
        }
        // Base64 turns each 3-byte group into 4 characters. When these 6 bytes start on a group
        // boundary of the encoded data, their 8 characters appear unchanged, with no padding.
        const Bytes group(window.begin(), window.begin() + 6);
        out.push_back(base64(group, false));
        out.push_back(base64(group, true));
    }
    return out;
}

// The RSA private components of a PEM private key.
std::vector<Secret> rsa_private_parts(const std::string& name, const std::string& pem) {
    std::vector<Secret> out;
    std::unique_ptr<BIO, decltype(&::BIO_free)> bio(
        ::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &::BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&::EVP_PKEY_free)> key(
        ::PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &::EVP_PKEY_free);
    if (!key) {
        ADD_FAILURE() << "cannot read " << name;
        return out;
    }
    // Only the private values are taken: d, p, q, the two CRT exponents and the coefficient. The
    // public modulus and exponent may appear in text legitimately.
    for (const char* param : {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1,
                              OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                              OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
        BIGNUM* bn = nullptr;
        if (::EVP_PKEY_get_bn_param(key.get(), param, &bn) != 1) {
            ADD_FAILURE() << name << ": no " << param;
            continue;
        }
        // BN_bn2bin writes the number big-endian with no leading zero bytes. BN_clear_free wipes
        // the number before freeing it.
        Bytes b(static_cast<std::size_t>(BN_num_bytes(bn)));
        ::BN_bn2bin(bn, b.data());
        ::BN_clear_free(bn);
        out.push_back({name + " " + param, std::move(b)});
    }
    return out;
}

// AES-128-CBC decryption with a zero IV and no padding removal.
Bytes aes128_cbc_decrypt(const Bytes& key, const Bytes& data) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&::EVP_CIPHER_CTX_free)> ctx(::EVP_CIPHER_CTX_new(),
                                                                          &::EVP_CIPHER_CTX_free);
    const unsigned char iv[16] = {};
    Bytes out(data.size() + 16);
    int n = 0;
    int m = 0;
    ::EVP_DecryptInit_ex(ctx.get(), ::EVP_aes_128_cbc(), nullptr, key.data(), iv);
    ::EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    ::EVP_DecryptUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size()));
    ::EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &m);
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

// Standard error, redirected to a file for as long as the object lives.
class StderrCapture {
  public:
    // mkstemp fills in the XXXXXX part of name. stderr is flushed first so that text already
    // buffered goes to the real stream. Descriptor 2 is saved, then pointed at the file; fd is
    // closed because descriptor 2 now holds the file.
    StderrCapture() {
        char name[] = "/tmp/pn-secret-scan-XXXXXX";
        const int fd = ::mkstemp(name);
        path_ = name;
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(fd, 2);
        ::close(fd);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture() { stop(); }

    // Only the first call does any work. It flushes, restores descriptor 2, reads the file and
    // deletes it. Later calls, including the one from the destructor, return the stored text.
    std::string stop() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
            text_ = testing::read_text(path_);
            ::unlink(path_.c_str());
        }
        return text_;
    }

  private:
    std::string path_;
    std::string text_;
    int saved_ = -1;
};

TEST(SecretScan, NoKeyTokenOrPassphraseReachesAnyText) {
    // Connect, then one fob job that goes through every stage (first attempt refused at
    // EXTERNAL AUTHENTICATE, re-install, second attempt, factory transition, validation, usage
    // report), with every log target at trace: no run of 8 bytes of any secret appears in
    // standard error, the captured log, the log panel's copy text, the audit record, the result
    // the window gets, or the step list.
    KeyServiceControl control;
    // Clears the key service so that its state later lists only the seeds and containers from this
    // run.
    control.reset();
    pn::testing::FobBench bench = pn::testing::FobBench::connect();
    // The reader is emptied first so that the insert below is a fresh arrival.
    bench.remove(kReader);
    ASSERT_TRUE(bench.wait_empty(kReader, 3s));

    // The layer's hook is called from the capture below, so the log panel buffer receives the same
    // events as the captured list.
    auto log_buffer = std::make_shared<LogBuffer>();
    const UiLogLayer layer(log_buffer);
    const auto window_hook = layer.hook();
    std::mutex mutex;
    std::vector<std::string> captured;
    std::size_t debug_events = 0;
    pn::log::set_filter(*pn::log::Filter::parse("trace"));
    // The mutex guards captured and debug_events against events logged from other threads. The
    // window hook is called outside the lock.
    pn::log::set_capture([&](const pn::log::Event& event) {
        {
            const std::lock_guard lock(mutex);
            std::string text = std::string(event.target) + ": " + event.message;
            for (const auto& f : event.fields) {
                text += " " + f.name + "=" + f.value;
            }
            captured.push_back(std::move(text));
            // Counts events at Debug level or below; the count is checked later to prove the trace
            // filter took effect.
            debug_events += event.level <= pn::log::Level::Debug ? 1 : 0;
        }
        window_hook(event);
    });

    JobOutcome outcome;
    std::string client_tokens;
    std::map<std::string, std::string> stored;
    std::map<std::string, std::string> container_dgis;
    Bytes irk;
    Bytes wrapped_private_key;
    std::string stderr_text;
    {
        StderrCapture err;
        BenchStation station;
        station.usage_flag->store(true);
        const auto published = station.publish();
        if (published) {
            // The one-time 6300 answer is what causes the refused first attempt described in the
            // test's comment.
            bench.insert(kReader, json{{"fob", "fob-p"},
                                       {"faults", {{"sw_once", {{"applet/82", "6300"}}}}}});
            if (bench.wait_present(kReader, 3s)) {
                outcome = station.run_job(kReader);
            }
            // The client tokens can only be read while the station is alive. They are joined with
            // a newline and split again later.
            auto guard = station.connection().client->lock();
            if (guard) {
                client_tokens = (*guard)->access_token + "\n" + (*guard)->refresh_token;
            }
            // The IRK and the wrapped fob private key exist only inside the encrypted container
            // payload. They are pulled out here, with the station's container key, so the scan can
            // look for them.
            const auto parsed = parse_container(station.http->record().last_container);
            if (parsed) {
                const auto payload = decrypt_payload(parsed->payload, station.container_key.view());
                if (payload) {
                    for (const auto& field : payload->fields) {
                        const auto data = field.data.view();
                        if (field.kind == FieldKind(FieldKind::Tag::Irk)) {
                            irk.assign(data.begin(), data.end());
                        }
                        if (field.kind == FieldKind(FieldKind::Tag::FobPrivKey)) {
                            wrapped_private_key.assign(data.begin(), data.end());
                        }
                    }
                }
            }
        }
        stderr_text = err.stop();
        ASSERT_TRUE(published) << published.message();
    }
    // Unhooks the capture and restores the default filter, so logging is back to normal before the
    // remaining asserts.
    pn::log::set_capture({});
    pn::log::set_filter(pn::log::Filter::defaults());
    ASSERT_TRUE(outcome.success()) << outcome.text();
    // Dereferenced only after the success assert above.
    const ProvisionReport& report = **outcome.result;

    // The secrets, from the key service's state, the test fobs, the PKI files and the client.
    std::vector<Secret> secrets;
    const json state = control.state();
    for (const auto& [uuid, seed] : state["seeds"].items()) {
        // The seed is scanned both as stored text and decoded. The stored value is Base64 of hex
        // text, so it is Base64-decoded and then unhexed.
        secrets.push_back({"seed text", bytes_of(seed["seed"].get<std::string>())});
        secrets.push_back({"seed", unhex(std::string([&] {
                               const auto b = unbase64(seed["seed"].get<std::string>());
                               return std::string(b.begin(), b.end());
                           }()))});
        secrets.push_back({"container key", unhex(seed["container_key"].get<std::string>())});
    }
    for (const auto& [uuid, container] : state["containers"].items()) {
        for (const auto& [name, key] : container["session_keys"].items()) {
            secrets.push_back({"session key " + name, unhex(key.get<std::string>())});
        }
    }
    const json fob = pn::testing::test_fob("fob-p");
    Bytes s_dek;
    // Either key set may be missing from the fob description. s_dek, however, is read from
    // static_keys unconditionally.
    for (const char* set : {"static_keys", "isd_keys"}) {
        if (fob.contains(set)) {
            for (const auto& [name, key] : fob[set].items()) {
                secrets.push_back({std::string(set) + " " + name, unhex(key.get<std::string>())});
            }
        }
    }
    s_dek = unhex(fob["static_keys"]["dek"].get<std::string>());
    secrets.push_back({"derivation constant",
                       unhex(testing::read_text(testing::keyservice_file("constant.hex")))});
    secrets.push_back({"IRK", irk});
    // The wrapped key is three AES blocks. Decrypting it with the fob's static DEK and keeping the
    // first 32 bytes yields the private key itself.
    ASSERT_EQ(wrapped_private_key.size(), 48u);
    Bytes private_key = aes128_cbc_decrypt(s_dek, wrapped_private_key);
    private_key.resize(32);
    secrets.push_back({"fob private key", private_key});
    for (auto& part : rsa_private_parts(
             "client key", testing::read_text(testing::keyservice_file("client-key-pkcs8.pem")))) {
        secrets.push_back(std::move(part));
    }
    secrets.push_back(
        {"passphrase", bytes_of(testing::read_text(testing::keyservice_file("passphrase.txt")))});
    // If the client could not be locked, client_tokens is empty and this assert fails.
    const auto newline = client_tokens.find('\n');
    ASSERT_NE(newline, std::string::npos);
    secrets.push_back({"access token", bytes_of(client_tokens.substr(0, newline))});
    secrets.push_back({"refresh token", bytes_of(client_tokens.substr(newline + 1))});
    // A secret under 8 bytes would produce no needles and pass silently, so its size is flagged
    // here.
    for (const auto& s : secrets) {
        EXPECT_GE(s.bytes.size(), 8u) << s.name << " is too short to scan";
    }
    ASSERT_GE(state["containers"].size(), 1u);

    // The texts.
    std::vector<std::pair<std::string, std::string>> sinks;
    sinks.emplace_back("standard error", stderr_text);
    {
        // Read under the same mutex that the capture used.
        const std::lock_guard lock(mutex);
        std::string all;
        for (const auto& line : captured) {
            all += line + "\n";
        }
        sinks.emplace_back("captured log", all);
    }
    sinks.emplace_back("log panel copy text", log_buffer->copy_text());
    sinks.emplace_back("audit record (also its copy text)", report.audit_json);
    // Missing optional values become empty lines.
    sinks.emplace_back("result shown", report.stage + "\n" + report.error.value_or("") + "\n" +
                                           report.uid + "\n" + report.container_uuid.value_or(""));
    std::string steps;
    for (const auto& s : outcome.steps) {
        steps += testing::describe_step(s) + "\n";
    }
    sinks.emplace_back("step list", steps);
    // These checks keep the scan from passing trivially on empty or unfiltered text.
    EXPECT_GT(debug_events, 0u) << "the trace filter did not take";
    EXPECT_THAT(stderr_text, ::testing::HasSubstr("Provisioning succeeded"));
    EXPECT_FALSE(log_buffer->copy_text().empty());

    // The search itself: a value that is meant to be there (the chip id in the audit record)
    // is found, and so is a Base64 text holding a key at any offset.
    const auto found_in = [](const Bytes& value, const std::string& text) {
        for (const auto& needle : needles(value)) {
            if (text.find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    // Positive control: the chip id is expected in the audit record, so the search must find it
    // there.
    EXPECT_TRUE(found_in(unhex(fob["chip_id"].get<std::string>()), report.audit_json));
    // Putting 0, 1 or 2 filler bytes ahead of the key covers all three Base64 group alignments.
    // The surrounding "x" puts the encoding inside larger text.
    for (std::size_t offset = 0; offset < 3; ++offset) {
        Bytes planted(offset, 0x5A);
        planted.insert(planted.end(), s_dek.begin(), s_dek.end());
        EXPECT_TRUE(found_in(s_dek, "x" + base64(planted, false) + "x")) << offset;
        EXPECT_TRUE(found_in(s_dek, "x" + base64(planted, true) + "x")) << offset;
    }

    // Counts needle comparisons, up to the first hit for each secret and text.
    std::size_t checked = 0;
    for (const auto& secret : secrets) {
        const auto forms = needles(secret.bytes);
        for (const auto& [sink, text] : sinks) {
            for (const auto& needle : forms) {
                ++checked;
                const auto at = text.find(needle);
                if (at != std::string::npos) {
                    // Shows up to 60 characters before the hit, the needle, and about 60 after.
                    // The break keeps it to one report per secret and text.
                    const auto from = at > 60 ? at - 60 : 0;
                    ADD_FAILURE() << secret.name << " found in " << sink << ": ..."
                                  << text.substr(from, needle.size() + 120) << "...";
                    break;
                }
            }
        }
    }
    // The log byte figure counts standard error only.
    std::printf("secret scan: %zu secrets, %zu texts (%zu bytes of log), %zu forms checked\n",
                secrets.size(), sinks.size(), stderr_text.size(), checked);
}

}  // namespace
}  // namespace pn::station
