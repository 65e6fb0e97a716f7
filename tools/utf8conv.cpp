// arutf8conv: stdin-to-stdout filter over the project's UTF-8 coder, so that the coder can be
// compared byte for byte with an outside converter.
//
//   arutf8conv to16   UTF-8 in, UTF-16LE out (ArUtf8::decode)
//   arutf8conv to8    UTF-16LE in, UTF-8 out (ArUtf8::encode)
//
// Exit 0 on success; 1 with no output when the coder refuses the input (or a UTF-16LE input
// has an odd byte count); 2 on a usage or I/O error.
#include "util/core/ArUtf8.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool readAll(std::string& out)
{
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;)
        out.append(buf, n);
    return !std::ferror(stdin);
}

bool writeAll(const void* data, size_t size)
{
    return std::fwrite(data, 1, size, stdout) == size && std::fflush(stdout) == 0;
}

int toUtf16(const std::string& in)
{
    if (static_cast<int64_t>(in.size()) > ArUtf8::kMaxCount - 1)
        return 2;
    std::vector<char16_t> units(in.size() + 1);
    const int n = ArUtf8::decode(in.data(), static_cast<int64_t>(in.size()), units.data(),
                                 static_cast<int64_t>(units.size()));
    if (n == 0)
        return 1;
    std::string out;
    out.reserve(static_cast<size_t>(n - 1) * 2);
    for (int i = 0; i < n - 1; ++i) {
        out += static_cast<char>(units[i] & 0xFF);
        out += static_cast<char>(units[i] >> 8);
    }
    return writeAll(out.data(), out.size()) ? 0 : 2;
}

int toUtf8(const std::string& in)
{
    if (in.size() % 2)
        return 1;
    // A 0 unit ends a text for the encoder, so the input is encoded piece by piece between
    // zeros, each zero giving a 0 byte.
    std::vector<char16_t> units;
    units.reserve(in.size() / 2 + 1);
    for (size_t i = 0; i < in.size(); i += 2)
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(in[i]) |
                                              (static_cast<unsigned char>(in[i + 1]) << 8)));
    const size_t count = units.size();
    units.push_back(0);
    std::string out;
    std::vector<char> piece;
    for (size_t start = 0; start <= count;) {
        size_t end = start;
        while (units[end])
            ++end;
        if ((end - start) * 6 + 1 > static_cast<size_t>(ArUtf8::kMaxCount))
            return 2;
        piece.resize((end - start) * 6 + 1);
        const int n = ArUtf8::encode(units.data() + start, piece.data(), static_cast<int>(piece.size()));
        if (n == 0)
            return 1;
        out.append(piece.data(), static_cast<size_t>(n - 1));
        if (end == count)
            break;
        out += '\0';
        start = end + 1;
    }
    return writeAll(out.data(), out.size()) ? 0 : 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || (std::strcmp(argv[1], "to16") != 0 && std::strcmp(argv[1], "to8") != 0)) {
        std::fprintf(stderr, "usage: arutf8conv to16|to8 < input > output\n");
        return 2;
    }
    std::string in;
    if (!readAll(in))
        return 2;
    return std::strcmp(argv[1], "to16") == 0 ? toUtf16(in) : toUtf8(in);
}
