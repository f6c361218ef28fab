// A compressed, encrypted file used like any other file: written, overwritten in the
// middle, read back, recompressed at another level and reopened with its password.
//
// Usage: mox_file_stream_example [file]   (default: a file in the temporary directory,
// removed at the end)
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mox/streams.h"

namespace {

// A few megabytes of text that compresses like a log file.
std::string MakeText(size_t size) {
    static const char* const words[] = {"request", "served", "from", "cache", "in", "ms", "user",
                                        "session", "opened", "closed", "error", "none", "bytes"};
    std::string text;
    text.reserve(size);
    uint32_t x = 12345;
    for (int line = 0; text.size() < size; ++line) {
        text += "line " + std::to_string(line) + ":";
        for (int w = 0; w < 8; ++w) {
            x = x * 1664525u + 1013904223u;
            text += ' ';
            text += words[(x >> 24) % 13];
        }
        text += '\n';
    }
    text.resize(size);
    return text;
}

std::string ReadEverything(mox::TStream& s) {
    std::string out(static_cast<size_t>(s.GetSize()), '\0');
    s.Seek(0, mox::soBeginning);
    s.ReadBuffer(out.data(), static_cast<int32_t>(out.size()));
    return out;
}

bool Check(const char* what, bool ok) {
    std::printf("  %-52s %s\n", what, ok ? "ok" : "FAILED");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const bool ownFile = argc < 2;
    const std::string path = ownFile ? (std::filesystem::temp_directory_path() /
                                        ("mox-file-stream-example-" + std::to_string(::getpid()) + ".mox"))
                                           .string()
                                     : argv[1];
    const mox::UnicodeString name = mox::Utf8ToUnicode(path);
    const mox::UnicodeString password = u"correct horse battery staple";
    const int32_t kPiece = 1 << 20;  // write in pieces of the block size: each Write re-packs the blocks it touches

    std::string expected = MakeText(4 * kPiece + 12345);
    bool ok = true;
    try {
        {
            // A new file holding an empty container, zlib at its normal setting, encrypted.
            mox::TMOXFileStream file(name, mox::fmCreate, password, mox::zlibNormal, 0);
            for (size_t done = 0; done < expected.size(); done += kPiece) {
                const auto n = static_cast<int32_t>(std::min<size_t>(kPiece, expected.size() - done));
                file.WriteBuffer(expected.data() + done, n);
            }
            std::printf("wrote %zu bytes into %s\n  stored in %d bytes (%.1f%% saved), encrypted: %s\n",
                        expected.size(), path.c_str(), file.PackedSize(), file.CompressionRate(),
                        file.Encrypted() ? "yes" : "no");

            // Overwrite 64 KiB in the middle: only the blocks involved are re-packed.
            const std::string patch(64 * 1024, '#');
            const int64_t middle = static_cast<int64_t>(expected.size() / 2) + 777;
            file.Seek(middle, mox::soBeginning);
            file.WriteBuffer(patch.data(), static_cast<int32_t>(patch.size()));
            expected.replace(static_cast<size_t>(middle), patch.size(), patch);

            std::string around(100, '\0');
            file.Seek(middle - 50, mox::soBeginning);
            file.ReadBuffer(around.data(), 100);
            ok &= Check("the overwritten range reads back", around == expected.substr(middle - 50, 100));
            ok &= Check("the whole content reads back", ReadEverything(file) == expected);

            // Another level: a new file is written beside it and renamed over it, still encrypted.
            file.SetCompressionLevel(mox::bzipNormal);
            std::printf("recompressed at bzipNormal: %d bytes (%.1f%% saved)\n", file.PackedSize(),
                        file.CompressionRate());
            ok &= Check("same content after the level change", ReadEverything(file) == expected);
            ok &= Check("still encrypted", file.Encrypted());
        }  // closing flushes the file to the disk

        {
            mox::TMOXFileStream file(name, mox::fmOpenRead | mox::fmShareDenyWrite, password, mox::zlibFastest, 0);
            ok &= Check("reopened with the password: level from the file", file.CompressionLevel() == mox::bzipNormal);
            ok &= Check("reopened with the password: same content", ReadEverything(file) == expected);
            try {
                file.WriteBuffer("x", 1);
                ok &= Check("a read-only stream refuses writes", false);
            } catch (const mox::Exception& e) {
                ok &= Check("a read-only stream refuses writes", std::strstr(e.what(), "read only") != nullptr);
            }
        }

        try {
            mox::TMOXFileStream file(name, mox::fmOpenRead, u"guess", mox::zlibFastest, 0);
            ok &= Check("a wrong password is refused", false);
        } catch (const mox::Exception& e) {
            std::printf("  opening with a wrong password: %s\n", e.what());
        }
    } catch (const std::exception& e) {
        std::printf("error: %s\n", e.what());
        ok = false;
    }
    if (ownFile) std::filesystem::remove(path);
    std::printf("%s\n", ok ? "all checks passed" : "SOME CHECKS FAILED");
    return ok ? 0 : 1;
}
