// arflvtool: the message layer against FLV files, for the outside checks with flvmeta.
//
// An FLV file after its first 13 bytes (file header and the first back pointer) is exactly the
// payload of a type-22 composite: tag header, payload, 4-byte back pointer, back to back.
//
//   arflvtool write FILE   reads tag lines from stdin ("<type> <byte0> <timestamp> <length>",
//                          numbers in decimal or 0x hex), builds each tag as an ArMessage
//                          through the header setters, writes the FLV file and prints one JSON
//                          line per tag with what our code says about it.
//   arflvtool parse FILE   parses the file's body as a composite and prints one JSON line per
//                          record, then one line with the per-type counters.
#include "server/CompositeMessage.h"
#include "server/SubMessage.h"
#include "shared_arserver/ArMessage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string utf8(const ArString& s)
{
    return s.toUTF8().c_str();
}

// `text` as a JSON string.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

int writeFile(const char* path)
{
    std::vector<uint8_t> file = {'F', 'L', 'V', 1, 0x05, 0, 0, 0, 9, 0, 0, 0, 0};
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty())
            continue;
        std::istringstream in(line);
        std::string type, byte0, timestamp, length;
        if (!(in >> type >> byte0 >> timestamp >> length)) {
            std::cerr << "bad line: " << line << "\n";
            return 2;
        }
        const uint32_t n = static_cast<uint32_t>(std::strtoul(length.c_str(), nullptr, 0));
        std::vector<uint8_t> payload(n, 0);
        // A recognisable filler after byte 0; an AVC tag's byte 1 says "coded frame".
        for (uint32_t i = 1; i < n; ++i)
            payload[i] = static_cast<uint8_t>(i * 37);
        if (n > 0)
            payload[0] = static_cast<uint8_t>(std::strtoul(byte0.c_str(), nullptr, 0));
        ArMessagePtr m(new ArMessage(static_cast<int>(n), nullptr));
        m->setType(static_cast<uint8_t>(std::strtoul(type.c_str(), nullptr, 0)));
        m->setTimestamp(
            ArTimestamp(static_cast<int64_t>(std::strtoull(timestamp.c_str(), nullptr, 0)), 1000));
        m->setStreamId(0);
        if (!m->write(payload.data(), n)) {
            std::cerr << "write failed\n";
            return 1;
        }
        const size_t offset = file.size();
        file.insert(file.end(), m->header(), m->header() + arheader::kHeaderSize);
        file.insert(file.end(), m->payloadData(), m->payloadData() + m->size());
        uint8_t back[4];
        arheader::store32(back, arheader::kHeaderSize + m->size());
        file.insert(file.end(), back, back + 4);
        std::cout << "{\"offset\": " << offset << ", \"type\": " << int(m->type())
                  << ", \"size\": " << m->size() << ", \"timestamp\": " << m->timestamp32()
                  << ", \"codec\": " << int(m->codecOf())
                  << ", \"keyframe\": " << (m->isKeyFrame() ? "true" : "false")
                  << ", \"disposable\": " << (m->isDisposable() ? "true" : "false")
                  << ", \"describe\": " << quoted(utf8(ArMessage::describe(*m))) << "}\n";
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return out.good() ? 0 : 1;
}

int parseFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < 13) {
        std::cerr << "not an FLV file\n";
        return 1;
    }
    const uint32_t n = static_cast<uint32_t>(file.size() - 13);
    ArMessagePtr m(new ArMessage(static_cast<int>(n), nullptr));
    m->setType(arheader::kTypeAggregate);
    m->write(file.data() + 13, n);
    const wdx::CompositeMessagePtr c(wdx::CompositeMessage::makeComposite(m));
    for (uint32_t i = 0; i < c->recordCount(); ++i) {
        const wdx::SubMessage* r = c->record(i);
        std::cout << "{\"offset\": " << r->offset() << ", \"type\": " << int(r->type())
                  << ", \"size\": " << r->size() << ", \"timestamp\": " << r->timestamp32()
                  << ", \"time\": " << r->timestamp().value() << "}\n";
    }
    std::cout << "{\"counters\": [";
    for (size_t i = 0; i < c->counters().size(); ++i)
        std::cout << (i > 0 ? ", " : "") << c->counters()[i];
    std::cout << "], \"audioMask\": " << c->audioMask() << ", \"videoMask\": " << c->videoMask() << "}\n";
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "write") == 0)
        return writeFile(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "parse") == 0)
        return parseFile(argv[2]);
    std::cerr << "usage: arflvtool write|parse FILE\n";
    return 2;
}
