// The local sign-in package's message rate against OpenSSL's, and its
// sign-in time. The package's user-mode half runs under Wine as native code
// of each build (Wine adds no emulation to the computation; its MD5 is
// Wine's advapi32), so OpenSSL's RC4 and HMAC-MD5 on the host over the same
// bytes and the same steps is the reference: the honest yardstick for what
// this machine can do. Goal: at least half of OpenSSL's rate. It also times
// one full sign-in between two programs of a workspace through secur32, as
// the workspace's programs make it: a copy of the template with both builds
// installed and the LSA key written, and two sspi-peer programs whose
// tokens pass through this process (median of 20).
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// One sspi-peer program under Wine, spoken to line by line.
class Peer {
public:
    Peer(const std::string &prefix, const std::string &program)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) {
            std::perror("pipe");
            std::exit(1);
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            setenv("WINEPREFIX", prefix.c_str(), 1);
            setenv("WINEDEBUG", "-all", 1);
            execlp("wine", "wine", program.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = fdopen(in[1], "w");
        m_out = fdopen(out[0], "r");
        line(); // "ready ..."
    }
    ~Peer()
    {
        std::fputs("quit\n", m_in);
        std::fclose(m_in);
        std::fclose(m_out);
        waitpid(m_pid, nullptr, 0);
    }
    std::string send(const std::string &command)
    {
        std::fputs((command + "\n").c_str(), m_in);
        std::fflush(m_in);
        return line();
    }
    // The value of one name=value field of an answer.
    static std::string field(const std::string &answer, const std::string &name)
    {
        const std::string padded = " " + answer;
        const size_t at = padded.find(" " + name + "=");
        if (at == std::string::npos)
            return {};
        const size_t from = at + name.size() + 2;
        return padded.substr(from, padded.find(' ', from) - from);
    }

private:
    std::string line()
    {
        std::string text;
        char buffer[4096];
        while (std::fgets(buffer, sizeof(buffer), m_out)) {
            text += buffer;
            if (!text.empty() && text.back() == '\n')
                break;
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return text;
    }

    pid_t m_pid = -1;
    FILE *m_in = nullptr;
    FILE *m_out = nullptr;
};

int run(const std::string &command)
{
    return std::system(command.c_str());
}

// A copy of the template with both builds installed and the LSA key written,
// as step 6 leaves a workspace; empty when it cannot be made.
std::string signInWorkspace(const std::string &templatePrefix, const std::string &scratch)
{
    const std::string prefix = scratch + "/prefix";
    const std::string wine = "WINEPREFIX='" + prefix + "' WINEDEBUG=-all wine ";
    if (run("cp -a '" + templatePrefix + "' '" + prefix + "'")
        || run("cp '" + std::string(LOCALAUTH_WINDOWS_BUILD_DIR) + "-x86_64/cvnlocalauth/cvnlocalauth.dll' '" + prefix
               + "/drive_c/windows/system32/'")
        || run("cp '" + std::string(LOCALAUTH_WINDOWS_BUILD_DIR) + "-i686/cvnlocalauth/cvnlocalauth.dll' '" + prefix
               + "/drive_c/windows/syswow64/'")
        || run(wine + "reg add 'HKLM\\System\\CurrentControlSet\\Control\\Lsa\\cvnlocalauth' /f >/dev/null 2>&1"))
        return {};
    run(wine + "reg delete 'HKLM\\System\\CurrentControlSet\\Control\\Lsa\\MSV1_0' /f >/dev/null 2>&1");
    return prefix;
}

// Milliseconds of one sign-in between a client and a server program: both
// credentials, the four legs; median of 20 after one unmeasured.
double twoProgramSignInMs(const std::string &prefix, const std::string &clientArch, const std::string &serverArch)
{
    const auto program = [](const std::string &arch) {
        return std::string(LOCALAUTH_WINDOWS_BUILD_DIR) + "-" + arch + "/cvnlocalauth/sspi-peer.exe";
    };
    Peer client(prefix, program(clientArch)), server(prefix, program(serverArch));
    const std::string isc = "1091c", asc = "2091c";
    std::vector<double> times;
    for (int round = 0; round <= 20; round++) {
        const auto start = std::chrono::steady_clock::now();
        client.send("acquire 0 out");
        server.send("acquire 0 in");
        const std::string negotiate = Peer::field(client.send("init 0 " + isc + " HTTP/localhost -"), "token");
        const std::string challenge = Peer::field(server.send("accept 0 " + asc + " " + negotiate), "token");
        const std::string authenticate =
            Peer::field(client.send("init 0 " + isc + " HTTP/localhost " + challenge), "token");
        const std::string done = server.send("accept 0 " + asc + " " + authenticate);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (Peer::field(done, "status") != "0") {
            std::fprintf(stderr, "the sign-in failed: %s\n", done.c_str());
            return -1;
        }
        for (Peer *p : {&client, &server}) {
            p->send("delete 0");
            p->send("free 0");
        }
        if (round)
            times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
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

    // The shared challenge table needs the user's runtime folder.
    char scratch[] = "/tmp/bench-localauth-XXXXXX";
    if (!mkdtemp(scratch))
        return 1;
    if (!std::getenv("XDG_RUNTIME_DIR")) {
        const std::string runtime = std::string(scratch) + "/runtime";
        mkdir(runtime.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    const std::string workspace = signInWorkspace(LOCALAUTH_TEMPLATE_PREFIX, scratch);
    if (workspace.empty()) {
        std::fprintf(stderr, "cannot prepare a workspace with the package installed\n");
    } else {
        for (const auto &[client, server] : {std::pair{"i686", "x86_64"}, std::pair{"x86_64", "x86_64"}}) {
            const double ms = twoProgramSignInMs(workspace, client, server);
            std::printf("full sign-in between two programs through secur32 (%s client, %s server): median %.2f ms "
                        "of 20\n",
                        client, server, ms);
        }
        run("WINEPREFIX='" + workspace + "' wineserver -k >/dev/null 2>&1");
    }
    run("rm -rf '" + std::string(scratch) + "'");
    return 0;
}
