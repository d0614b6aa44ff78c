// Digests and AES of the utility library on 16 KiB blocks, each beside the same work done
// through the crypto library's EVP interface in the same run. Compare the bytes_per_second
// of each pair (ours / reference); the speed ratios are printed at the end, MD4's beside its goal.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "utility/aes.h"
#include "utility/md4.h"
#include "utility/md5.h"
#include "utility/sha1.h"

namespace {

// Every benchmark hashes or ciphers this same 16384-byte block. bytes_per_second is iterations
// times this size, so each pair is compared on equal work.
constexpr std::size_t block = 16 * 1024;

const std::vector<unsigned char>& data() {
    // A function-local static builds the block once, on first use, so generating it stays out of
    // every timed loop. Byte i is the low 8 bits of i*131+7; for example, byte 1 is 138.
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> v(block);
        for (std::size_t i = 0; i < v.size(); ++i) {
            v[i] = static_cast<unsigned char>(i * 131 + 7);
        }
        return v;
    }();
    return bytes;
}

// Only the first 16 bytes are set and the rest are zero. Both AES paths key with 128 bits, so they
// read just those 16.
const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

template <void (*Digest)(const void*, std::size_t, unsigned char*)>
void ours_digest(benchmark::State& state) {
    // 20 bytes hold the largest of the three digests: MD4 and MD5 are 16 bytes, SHA-1 is 20.
    unsigned char out[20];
    for (auto _ : state) {
        Digest(data().data(), data().size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block));
}

void reference_digest(benchmark::State& state, const char* name) {
    // The digest is fetched once, outside the loop, so lookup cost is not timed. A null result
    // (MD4 without the legacy provider) skips the run with an error, and the reporter then drops
    // it.
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) {
        state.SkipWithError("digest not available");
        return;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    for (auto _ : state) {
        EVP_Digest(data().data(), data().size(), out, &size, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_free(md);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block));
}

void ours_aes_encrypt(benchmark::State& state) {
    zu::crypto::aes cipher;
    cipher.set_key(key, 128);
    // 16 spare bytes leave room for padding: an input that is a whole number of blocks gains one
    // full block, 16384 → 16400.
    std::vector<unsigned char> out(block + 16);
    for (auto _ : state) {
        // size is reset to the buffer's capacity at the start of every pass.
        std::size_t size = out.size();
        cipher.encrypt(data().data(), block, 0, out.data(), size);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block));
}

void ours_aes_decrypt(benchmark::State& state) {
    zu::crypto::aes cipher;
    cipher.set_key(key, 128);
    std::vector<unsigned char> encrypted(block + 16);
    std::size_t encrypted_size = encrypted.size();
    // The ciphertext is made once, before the loop, so only decryption is timed. Its length is
    // whatever encrypt left in encrypted_size.
    cipher.encrypt(data().data(), block, 0, encrypted.data(), encrypted_size);
    std::vector<unsigned char> out(encrypted_size);
    for (auto _ : state) {
        std::size_t size = out.size();
        cipher.decrypt(encrypted.data(), encrypted_size, 0, out.data(), size);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block));
}

// The reference does the same work: padded ECB through a context keyed once.
void reference_aes(benchmark::State& state, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padded ECB with the first 16 key bytes, keyed once, matches the library's set_key(key, 128)
    // with encrypt/decrypt.
    EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, 1);
    std::vector<unsigned char> encrypted(block + 16);
    int n1 = 0, n2 = 0;
    // A one-off encryption supplies the ciphertext that the decrypt case reads. Update gives 16384
    // bytes and Final adds one padding block, so encrypted_size is 16400.
    EVP_CipherUpdate(ctx, encrypted.data(), &n1, data().data(), static_cast<int>(block));
    EVP_CipherFinal_ex(ctx, encrypted.data() + n1, &n2);
    const int encrypted_size = n1 + n2;
    // The direction is chosen only now, after the one-off encryption has used the context in
    // encrypt mode.
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, encrypt ? 1 : 0);
    // 32 spare bytes cover update output plus the final block in either direction.
    std::vector<unsigned char> out(block + 32);
    for (auto _ : state) {
        // -1 keeps the key and direction and resets only the context's buffered state, so each
        // pass is a fresh padded message.
        EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, -1);
        const unsigned char* in = encrypt ? data().data() : encrypted.data();
        const int in_size = encrypt ? static_cast<int>(block) : encrypted_size;
        EVP_CipherUpdate(ctx, out.data(), &n1, in, in_size);
        EVP_CipherFinal_ex(ctx, out.data() + n1, &n2);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block));
}

// MD4 of the reference needs the legacy provider; without it that line reports an error.
const bool providers_loaded = [] {
    // Explicitly loading any provider stops OpenSSL from loading the default one automatically, so
    // default is loaded too for MD5, SHA-1 and AES. As a namespace-scope initializer, this runs
    // before main.
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    return true;
}();

// Collects the bytes per second of each run for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Each run goes to the console first. Only plain iteration runs without errors that carry
    // bytes_per_second are kept, so aggregate rows and skipped runs add no samples.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred &&
                run.counters.count("bytes_per_second") != 0) {
                rates_[run.benchmark_name()].push_back(run.counters.at("bytes_per_second"));
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // These names plus /ours and /evp are exactly the Name() strings registered below.
        for (const char* name : {"md4", "md5", "sha1", "aes128_encrypt", "aes128_decrypt"}) {
            const double ours = Median(std::string(name) + "/ours");
            const double reference = Median(std::string(name) + "/evp");
            // A pair with either side missing or failed prints nothing.
            if (ours > 0 && reference > 0) {
                std::printf("%-15s ours/evp speed %.2f%s\n", name, ours / reference,
                            std::string(name) == "md4" ? "  (goal >= 0.95)" : "");
            }
        }
    }

  private:
    // The rates are copied before sorting so the stored order stays untouched. Even counts take
    // the upper middle: four samples give index 2.
    double Median(const std::string& name) {
        auto it = rates_.find(name);
        if (it == rates_.end() || it->second.empty()) {
            return 0;
        }
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    std::map<std::string, std::vector<double>> rates_;
};

}  // namespace

// Each library benchmark is registered just before its EVP twin, so the pairs run next to each
// other under the names Finalize looks up.
BENCHMARK(ours_digest<zu::crypto::md4_digest>)->Name("md4/ours");
BENCHMARK_CAPTURE(reference_digest, md4, "MD4")->Name("md4/evp");
BENCHMARK(ours_digest<zu::crypto::md5_digest>)->Name("md5/ours");
BENCHMARK_CAPTURE(reference_digest, md5, "MD5")->Name("md5/evp");
BENCHMARK(ours_digest<zu::crypto::sha1_digest>)->Name("sha1/ours");
BENCHMARK_CAPTURE(reference_digest, sha1, "SHA1")->Name("sha1/evp");
BENCHMARK(ours_aes_encrypt)->Name("aes128_encrypt/ours");
BENCHMARK_CAPTURE(reference_aes, encrypt, true)->Name("aes128_encrypt/evp");
BENCHMARK(ours_aes_decrypt)->Name("aes128_decrypt/ours");
BENCHMARK_CAPTURE(reference_aes, decrypt, false)->Name("aes128_decrypt/evp");

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
