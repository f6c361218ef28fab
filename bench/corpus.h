// Where benches and long tests find the benchmark corpus that bench/make-corpus.sh builds:
// the directory in $MOX_CORPUS_DIR, else bench/corpus in the checkout (MOX_CORPUS_DEFAULT,
// set by the build).
#ifndef MOX_BENCH_CORPUS_H
#define MOX_BENCH_CORPUS_H

#include <cstdlib>
#include <string>

#ifndef MOX_CORPUS_DEFAULT
#define MOX_CORPUS_DEFAULT "bench/corpus"
#endif

namespace moxcorpus {

inline std::string Dir() {
    const char* env = std::getenv("MOX_CORPUS_DIR");
    return env != nullptr && *env != '\0' ? env : MOX_CORPUS_DEFAULT;
}

inline std::string Path(const std::string& file) { return Dir() + "/" + file; }

// What to say when a corpus file is not there: which one, and how to get it.
inline std::string Missing(const std::string& file) {
    return Path(file) + " not found: build the corpus with bench/make-corpus.sh (it fills " + MOX_CORPUS_DEFAULT +
           "), or set MOX_CORPUS_DIR to a directory it filled";
}

}  // namespace moxcorpus

#endif  // MOX_BENCH_CORPUS_H
