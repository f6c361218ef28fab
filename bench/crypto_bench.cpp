// Throughput of Rijndael's block modes and of the digests on 64 MiB, against OpenSSL in
// the same run, with the ratios the library aims at printed at the end.
//
// Rijndael runs through the public API (a cipher keyed from a password, coding in place)
// on the hardware engine and on the table engine. OpenSSL's AES-128-CBC is measured as
// it comes and, for the table engine, once more in a child process started with
// OPENSSL_ia32cap=~0x200000200000000, which masks its AES-NI code; the child inherits
// nothing else. Digests are compared with OpenSSL's MD4 and RIPEMD-160.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "mox/toolkit.h"
#include "toolkit/rijndael_core.h"

#ifdef MOX_HAVE_OPENSSL
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/md4.h>
#include <openssl/ripemd.h>
#endif

extern char** environ;

namespace {

// Every benchmark processes this many bytes per iteration. SetBytes multiplies the iteration count
// by it, so 10 iterations report 640 MiB processed.
constexpr int32_t kSize = 64 << 20;
// Passed as argv[1] to the spawned copy of this program. main checks only argv[1] for it to tell
// whether it is running as the masked child.
constexpr const char* kMaskedFlag = "--mox-openssl-masked";

// Built once, on the first call, and shared by all benchmarks. The ciphers code it in place, so
// its content changes from run to run; only throughput is measured, never the bytes.
std::vector<uint8_t>& Buffer() {
    static std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(static_cast<size_t>(kSize));
        // Xorshift32 with shifts 13, 17 and 5, from a fixed nonzero seed, so this process and the
        // spawned child start from the same bytes. Each step's low byte becomes one output byte.
        uint32_t x = 2463534242u;
        for (uint8_t& c : d) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = uint8_t(x);
        }
        return d;
    }();
    return data;
}

void SetBytes(benchmark::State& state) { state.SetBytesProcessed(int64_t(state.iterations()) * kSize); }

// ---------------------------------------------------------------------------------------
// Rijndael through the library; range(0): 1 hardware engine, 0 table engine.

enum Direction { kEncode, kDecode };

template <mox::TCipherMode Mode, Direction Dir>
void BM_Rijndael(benchmark::State& state) {
    // range(0) is the Arg(1) or Arg(0) given in RegisterAll; nonzero asks for the hardware engine.
    const bool hardware = state.range(0) != 0;
    // Without AES instructions the run ends as an error. Collector skips errored runs, so
    // PrintRatio reports that row as not measured rather than showing table timings under the
    // hardware:1 name.
    if (hardware && !mox::detail::RijndaelHardwareEngine()) {
        state.SkipWithError("no AES instructions");
        return;
    }
    // The engine choice is process-wide, which is why it is set again to hardware at the end of
    // every run.
    mox::detail::RijndaelSelectEngine(hardware);
    mox::Ref<mox::TCipher_Rijndael> cipher(mox::TCipher_Rijndael::Create("benchmark password"));
    cipher->SetMode(Mode);
    uint8_t* data = Buffer().data();
    for (auto _ : state) {
        cipher->Done();
        // Dir is a template argument, so this branch is fixed per instantiation. Source and
        // destination are the same buffer, so each iteration codes the previous iteration's
        // output.
        if (Dir == kEncode)
            cipher->EncodeBuffer(data, data, kSize);
        else
            cipher->DecodeBuffer(data, data, kSize);
        // Makes the in-place writes observable, so the compiler cannot drop them.
        benchmark::ClobberMemory();
    }
    SetBytes(state);
    // Selects hardware again after each run, so a hardware:0 run does not leave the table engine
    // chosen for the benchmarks that follow it.
    mox::detail::RijndaelSelectEngine(true);
}

// What a container pays per block besides the coding: keying from the password.
void BM_RijndaelCreateAndCode100(benchmark::State& state) {
    // Each iteration keys a new cipher from the password and encodes 100 bytes, so the time is
    // keying plus one small encode.
    uint8_t block[100] = {};
    for (auto _ : state) {
        mox::Ref<mox::TCipher_Rijndael> cipher(mox::TCipher_Rijndael::Create("benchmark password"));
        cipher->EncodeBuffer(block, block, 100);
        benchmark::ClobberMemory();
    }
}

// ---------------------------------------------------------------------------------------
// Digests through the library

void BM_Digest(benchmark::State& state, mox::THashClass cls) {
    const uint8_t* data = Buffer().data();
    // One hash object is reused. Init, Calc and Done each iteration hash the whole 64 MiB anew.
    mox::Ref<mox::THash> h(cls->Create());
    for (auto _ : state) {
        h->Init();
        h->Calc(data, kSize);
        h->Done();
        benchmark::DoNotOptimize(h->DigestKey());
    }
    SetBytes(state);
}

#ifdef MOX_HAVE_OPENSSL
// ---------------------------------------------------------------------------------------
// OpenSSL peers

template <Direction Dir>
void BM_OpenSSL_AES128CBC(benchmark::State& state) {
    // Fixed key and zero IV; the output is never checked.
    static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static const uint8_t iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    uint8_t* data = Buffer().data();
    for (auto _ : state) {
        // Reinitialized each iteration with the same key and IV, so every pass is a fresh CBC run
        // over the buffer's current content.
        EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, Dir == kEncode ? 1 : 0);
        // kSize is a multiple of 16, so with padding off one Update codes the whole buffer and
        // holds nothing back for a Final call.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        int out = 0;
        EVP_CipherUpdate(ctx, data, &out, data, kSize);
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    SetBytes(state);
}

void BM_OpenSSL_MD4(benchmark::State& state) {
    const uint8_t* data = Buffer().data();
    uint8_t digest[MD4_DIGEST_LENGTH];
    for (auto _ : state) {
        MD4_CTX c;
        MD4_Init(&c);
        MD4_Update(&c, data, size_t(kSize));
        MD4_Final(digest, &c);
        benchmark::DoNotOptimize(digest);
    }
    SetBytes(state);
}

void BM_OpenSSL_RIPEMD160(benchmark::State& state) {
    const uint8_t* data = Buffer().data();
    uint8_t digest[RIPEMD160_DIGEST_LENGTH];
    for (auto _ : state) {
        RIPEMD160_CTX c;
        RIPEMD160_Init(&c);
        RIPEMD160_Update(&c, data, size_t(kSize));
        RIPEMD160_Final(digest, &c);
        benchmark::DoNotOptimize(digest);
    }
    SetBytes(state);
}
#endif

// Keeps each benchmark's best bytes per second over its repetitions: on a shared machine
// the best run is the one least disturbed by other work.
class Collector : public benchmark::ConsoleReporter {
public:
    // With quiet set, the console output is suppressed and only Rates is filled; the child's main
    // prints Rates itself.
    explicit Collector(bool quiet) : FQuiet(quiet) {}
    // In quiet mode the context header is dropped as well, so the child's stdout carries only the
    // name and rate lines that RunMaskedChild parses.
    bool ReportContext(const Context& context) override {
        return FQuiet ? true : benchmark::ConsoleReporter::ReportContext(context);
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // Errored runs and aggregate rows (the statistics over repetitions) are skipped; only
            // single repetitions compete for the best figure.
            if (r.error_occurred || r.run_type == Run::RT_Aggregate) continue;
            // Benchmarks that never call SetBytes, such as Rijndael_CreateAndCode100, have no such
            // counter and never enter Rates.
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end()) continue;
            std::string name = r.run_name.function_name;
            // Gives keys such as "Rijndael_CTS_Encrypt/hardware:1", the form main looks up.
            if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
            // operator[] first inserts 0, then the maximum is kept. Repetitions at 900, 950 and
            // 920 MB/s store 950.
            double& best = Rates[name];
            best = std::max(best, double(it->second.value));
        }
        if (!FQuiet) benchmark::ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> Rates;

private:
    bool FQuiet;
};

// Collector keeps the best of these repetitions for each benchmark added through add.
constexpr int kRepetitions = 3;

void RegisterAll(bool maskedChild) {
    // Every benchmark registered through add gets millisecond units and kRepetitions.
    auto add = [](const char* name, auto fn, auto... args) {
        return benchmark::RegisterBenchmark(name, fn, args...)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(kRepetitions);
    };
#ifdef MOX_HAVE_OPENSSL
    add("OpenSSL_AES128CBC_Encrypt", BM_OpenSSL_AES128CBC<kEncode>);
    add("OpenSSL_AES128CBC_Decrypt", BM_OpenSSL_AES128CBC<kDecode>);
#endif
    // The child registers only the OpenSSL AES benchmarks, the only figures main takes from it.
    if (maskedChild) return;
    // Each Rijndael case runs as hardware:1 and hardware:0.
    for (auto [name, fn] : {std::pair{"Rijndael_CTS_Encrypt", &BM_Rijndael<mox::cmCTS, kEncode>},
                            std::pair{"Rijndael_CTS_Decrypt", &BM_Rijndael<mox::cmCTS, kDecode>},
                            std::pair{"Rijndael_CBC_Encrypt", &BM_Rijndael<mox::cmCBC, kEncode>},
                            std::pair{"Rijndael_CBC_Decrypt", &BM_Rijndael<mox::cmCBC, kDecode>}})
        add(name, fn)->ArgName("hardware")->Arg(1)->Arg(0);
    // Registered without add, so it has no repetitions and no bytes counter; it appears in the
    // table but not among the ratios.
    benchmark::RegisterBenchmark("Rijndael_CreateAndCode100", BM_RijndaelCreateAndCode100);
    add("RipeMD128", BM_Digest, mox::THash_RipeMD128::Class());
    add("RipeMD256", BM_Digest, mox::THash_RipeMD256::Class());
    add("MD4", BM_Digest, mox::THash_MD4::Class());
#ifdef MOX_HAVE_OPENSSL
    add("OpenSSL_MD4", BM_OpenSSL_MD4);
    add("OpenSSL_RIPEMD160", BM_OpenSSL_RIPEMD160);
#endif
}

// Runs this program again with OpenSSL's AES-NI masked; returns its rates by name.
std::map<std::string, double> RunMaskedChild() {
    std::map<std::string, double> rates;
    char self[4096];
    // readlink does not terminate the string, hence the room left for the terminator written
    // below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // Any failure returns an empty map, and the masked comparisons then print as not measured.
    if (n <= 0) return rates;
    self[n] = '\0';
    int fds[2];
    if (pipe(fds) != 0) return rates;
    std::vector<std::string> env;
    // Copies every variable except an existing OPENSSL_ia32cap, then appends the masking value, so
    // the child sees exactly one.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "OPENSSL_ia32cap=", 16) != 0) env.emplace_back(*e);
    env.emplace_back("OPENSSL_ia32cap=~0x200000200000000");
    std::vector<char*> envp;
    // envp points into env's strings, which stay alive through posix_spawn.
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string flag = kMaskedFlag;
    char* argv[] = {self, flag.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout goes into the pipe. Its copy of the read end is closed, so the parent's
    // is the only reader.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid;
    const int rc = posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's write end lets the reader see end of file once the child exits.
    close(fds[1]);
    if (rc == 0) {
        FILE* in = fdopen(fds[0], "r");
        char name[256];
        double rate;
        while (in && std::fscanf(in, "%255s %lf", name, &rate) == 2) rates[name] = rate;
        if (in) std::fclose(in);
        int status;
        waitpid(pid, &status, 0);
    } else {
        // Nothing was spawned, so the unread end is closed here.
        close(fds[0]);
    }
    return rates;
}

void PrintRatio(const char* what, double mine, double peer, double target) {
    // A lookup of an absent name yields 0, so skipped or unregistered benchmarks land here.
    if (mine <= 0 || peer <= 0) {
        std::printf("  %-58s  (not measured)\n", what);
        return;
    }
    // 4,000 MB/s against 5,000 MB/s gives 0.80x, printed BELOW against a 0.9 target.
    const double r = mine / peer;
    std::printf("  %-58s %6.2fx  (target %.2fx) %s\n", what, r, target, r >= target ? "ok" : "BELOW");
}

}  // namespace

int main(int argc, char** argv) {
    const bool maskedChild = argc > 1 && std::strcmp(argv[1], kMaskedFlag) == 0;
    if (maskedChild) {
        // Only argv[0] reaches Initialize, so the flag is not parsed as a benchmark option.
        int cargc = 1;
        benchmark::Initialize(&cargc, argv);
        RegisterAll(true);
        Collector quiet(true);
        benchmark::RunSpecifiedBenchmarks(&quiet);
        // One line per benchmark, in the format RunMaskedChild's fscanf expects.
        for (const auto& [name, rate] : quiet.Rates) std::printf("%s %.6g\n", name.c_str(), rate);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    // Exits with status 1 if any argument is left that Google Benchmark did not consume.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RegisterAll(false);
    // The masked peer runs in a child before and after this program's own runs, and its
    // best figures count, as this program's do.
    std::map<std::string, double> masked = RunMaskedChild();
    Collector collector(false);
    benchmark::RunSpecifiedBenchmarks(&collector);
    // Keeps the better of the two child figures per name. A name absent from the first run starts
    // at 0 through operator[].
    for (const auto& [name, value] : RunMaskedChild()) masked[name] = std::max(masked[name], value);
    const std::map<std::string, double>& r = collector.Rates;
    auto rate = [&](const std::string& name) {
        auto it = r.find(name);
        return it == r.end() ? 0.0 : it->second;
    };

    // Read after all runs; each BM_Rijndael run ends by selecting the hardware engine.
    std::printf("\nRatios, measured in this run (engine in use: %s)\n", mox::detail::RijndaelEngine().name);
    PrintRatio("CTS encrypt, AES-NI / OpenSSL CBC encrypt", rate("Rijndael_CTS_Encrypt/hardware:1"),
               rate("OpenSSL_AES128CBC_Encrypt"), 0.9);
    PrintRatio("CTS decrypt, AES-NI / OpenSSL CBC decrypt", rate("Rijndael_CTS_Decrypt/hardware:1"),
               rate("OpenSSL_AES128CBC_Decrypt"), 0.7);
    PrintRatio("CBC encrypt, AES-NI / OpenSSL CBC encrypt", rate("Rijndael_CBC_Encrypt/hardware:1"),
               rate("OpenSSL_AES128CBC_Encrypt"), 0.9);
    PrintRatio("CBC decrypt, AES-NI / OpenSSL CBC decrypt", rate("Rijndael_CBC_Decrypt/hardware:1"),
               rate("OpenSSL_AES128CBC_Decrypt"), 0.7);

    auto maskedRate = [&](const std::string& name) {
        auto it = masked.find(name);
        return it == masked.end() ? 0.0 : it->second;
    };
    std::printf("  (OpenSSL with AES-NI masked: CBC encrypt %.0f MB/s, decrypt %.0f MB/s)\n",
                maskedRate("OpenSSL_AES128CBC_Encrypt") / 1e6, maskedRate("OpenSSL_AES128CBC_Decrypt") / 1e6);
    // The table engine is set against the masked child's OpenSSL figures, and the hardware engine
    // against this process's own.
    PrintRatio("CTS encrypt, tables / OpenSSL CBC encrypt without AES-NI", rate("Rijndael_CTS_Encrypt/hardware:0"),
               maskedRate("OpenSSL_AES128CBC_Encrypt"), 0.8);
    PrintRatio("CTS decrypt, tables / OpenSSL CBC decrypt without AES-NI", rate("Rijndael_CTS_Decrypt/hardware:0"),
               maskedRate("OpenSSL_AES128CBC_Decrypt"), 0.8);
    PrintRatio("CBC encrypt, tables / OpenSSL CBC encrypt without AES-NI", rate("Rijndael_CBC_Encrypt/hardware:0"),
               maskedRate("OpenSSL_AES128CBC_Encrypt"), 0.8);
    PrintRatio("CBC decrypt, tables / OpenSSL CBC decrypt without AES-NI", rate("Rijndael_CBC_Decrypt/hardware:0"),
               maskedRate("OpenSSL_AES128CBC_Decrypt"), 0.8);
    PrintRatio("RIPEMD-128 / OpenSSL RIPEMD-160", rate("RipeMD128"), rate("OpenSSL_RIPEMD160"), 1.4);
    PrintRatio("RIPEMD-256 / OpenSSL RIPEMD-160", rate("RipeMD256"), rate("OpenSSL_RIPEMD160"), 1.4);
    PrintRatio("MD4 / OpenSSL MD4", rate("MD4"), rate("OpenSSL_MD4"), 0.95);
    benchmark::Shutdown();
    return 0;
}
