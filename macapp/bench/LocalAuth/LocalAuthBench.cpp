// The local sign-in package's message rate against OpenSSL's, and its
// sign-in time. The package's user-mode half runs under Wine as native code
// of each build (Wine adds no emulation to the computation; its MD5 is
// Wine's advapi32), so OpenSSL's RC4 and HMAC-MD5 on the host over the same
// bytes and the same steps is the reference: the honest yardstick for what
// this machine can do. Goal: at least half of OpenSSL's rate.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kMessageBytes = 1u << 20;
constexpr int kRounds = 64;

// One direction of sealed traffic: an RC4 stream and the signing key.
struct Direction {
    EVP_CIPHER_CTX *rc4 = EVP_CIPHER_CTX_new();
    unsigned char signKey[16];
};

void rc4(Direction &d, unsigned char *data, size_t length)
{
    int out = 0;
    EVP_EncryptUpdate(d.rc4, data, &out, data, static_cast<int>(length));
}

void checksum(EVP_MAC *mac, const Direction &d, uint32_t seq, const unsigned char *data, size_t length,
              unsigned char out[8])
{
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "MD5";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    unsigned char seqBytes[4] = {static_cast<unsigned char>(seq), static_cast<unsigned char>(seq >> 8),
                                 static_cast<unsigned char>(seq >> 16), static_cast<unsigned char>(seq >> 24)};
    unsigned char full[16];
    size_t fullLength = 0;
    EVP_MAC_init(ctx, d.signKey, 16, params);
    EVP_MAC_update(ctx, seqBytes, 4);
    EVP_MAC_update(ctx, data, length);
    EVP_MAC_final(ctx, full, &fullLength, sizeof(full));
    EVP_MAC_CTX_free(ctx);
    std::memcpy(out, full, 8);
}

double opensslRate()
{
    if (!OSSL_PROVIDER_load(nullptr, "legacy") || !OSSL_PROVIDER_load(nullptr, "default")) {
        std::fprintf(stderr, "OpenSSL's legacy provider (RC4) is not available\n");
        std::exit(1);
    }
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    const unsigned char sealKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Direction sender, receiver;
    for (Direction *d : {&sender, &receiver}) {
        EVP_EncryptInit_ex(d->rc4, cipher, nullptr, sealKey, nullptr);
        std::memset(d->signKey, 0x5A, sizeof(d->signKey));
    }
    std::vector<unsigned char> message(kMessageBytes);
    for (size_t i = 0; i < message.size(); i++)
        message[i] = static_cast<unsigned char>(i * 31);

    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; round++) {
        unsigned char sent[8], expected[8];
        checksum(mac, sender, round, message.data(), message.size(), sent);
        rc4(sender, message.data(), message.size());
        rc4(sender, sent, 8);
        rc4(receiver, message.data(), message.size());
        checksum(mac, receiver, round, message.data(), message.size(), expected);
        rc4(receiver, expected, 8);
        if (std::memcmp(sent, expected, 8)) {
            std::fprintf(stderr, "the reference's own check failed\n");
            std::exit(1);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EVP_MAC_free(mac);
    EVP_CIPHER_free(cipher);
    return kRounds / seconds;
}

std::string wineOutput(const std::string &prefix, const std::string &program, const std::string &arguments)
{
    const std::string command = "WINEPREFIX='" + prefix + "' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' wine '"
                                + program + "' " + arguments + " 2>/dev/null";
    std::string output;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof(buffer), pipe))
            output += buffer;
        pclose(pipe);
    }
    return output;
}

double valueOf(const std::string &output, const std::string &name)
{
    const size_t at = output.find(name + "=");
    return at == std::string::npos ? -1 : std::atof(output.c_str() + at + name.size() + 1);
}

} // namespace

int main()
{
    const char *configured = std::getenv("ORVANE_BENCH_PREFIX");
    const std::string prefix = configured ? configured : LOCALAUTH_TEMPLATE_PREFIX;
    const double reference = opensslRate();
    std::printf("OpenSSL RC4 + HMAC-MD5, seal then unseal of 1 MiB: %.1f MiB/s (host)\n", reference);

    for (const std::string arch : {"i686", "x86_64"}) {
        const std::string dir = std::string(LOCALAUTH_WINDOWS_BUILD_DIR) + "-" + arch + "/cvnlocalauth/";
        const std::string dll = "'Z:" + dir + "cvnlocalauth.dll'";
        wineOutput(prefix, dir + "bench-seal.exe", dll + " 1"); // starts the wineserver
        const double rate = valueOf(wineOutput(prefix, dir + "bench-seal.exe", dll + " " + std::to_string(kRounds)),
                                    "seal_unseal_mib_per_s");
        const double signIn =
            valueOf(wineOutput(prefix, dir + "lsa-harness.exe", dll + " bench_sign_in"), "sign_in_median_us");
        std::printf("%-6s package: %.1f MiB/s (%.2f of OpenSSL's rate, goal 0.50); full sign-in median %.0f us\n",
                    arch.c_str(), rate, rate / reference, signIn);
    }
    return 0;
}
