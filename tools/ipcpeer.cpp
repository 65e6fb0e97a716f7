// ipcpeer: a process of the server family for tests of the inter-process queue.
//
// Reads one command per line on stdin and answers each with one line on stdout; every
// message its queue receives is printed as "msg <sender> <number> <value> <length> <hex>"
// (hex "-" for no payload). Like the server root it answers message 0 with message 0 (unless
// told "answer off": two answering peers would echo for ever). Reports of the reporting seam
// go to stderr, one line each ("event 0x<id> <kind> <level> <params...>", "check <file>:<line>",
// "trace <text>"). End of input is "exit 0".
//
// Commands (numbers decimal, payloads hex or "-"):
//   queue <name> | size <bytes> | limit <durable limit>     settings before register
//   register <name> <type> <subtype> [<init hex>]          -> registered <pid> | error <code>
//   start | close | pid | validate | state <pid>            -> started <0|1> | closed | ...
//   send pid|first <pid> <number> <value> <hex>             -> sent <0|1>
//   send name <name> <number> <value> <hex>                 -> sent <0|1>
//   send type <type> <number> <value> <hex> | send all <number> <value> <hex>  -> sent <count>
//   hold <mutex name> | release <mutex name>                -> held <name> | released <name>
//   signal <condition name>                                 -> signalled <name>
//   answer on|off                                           -> answer <on|off>
//   wait <number> <pid>|any <ms>                            -> got <msg line> | timeout
//       the first message received so far (or within <ms>) of that number from that sender;
//       it is taken out, every other message stays for later waits
//   exit <code>                                             closes the queue and exits
#include "util/core/ArException.h"
#include "util/core/ArReport.h"
#include "util/core/ArUtf8.h"
#include "util/thread/ArIpcQueue.h"
#include "util/thread/ArProcessCondition.h"
#include "util/thread/ArProcessMutex.h"
#include "util/thread/ArShrMem.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::mutex g_outLock;
std::atomic<bool> g_answer{true};

// Every message received and not yet taken by a wait.
struct Received {
    int sender;
    int number;
    std::string line;
};
std::mutex g_receivedLock;
std::condition_variable g_receivedCv;
std::deque<Received> g_received;

// Takes the first received message of `number` from `sender` (-1: anyone), waiting up to
// `timeoutMs` for it; empty when none came.
std::string takeMessage(int number, int sender, int timeoutMs)
{
    std::unique_lock<std::mutex> guard(g_receivedLock);
    std::string line;
    const auto found = [&] {
        for (auto it = g_received.begin(); it != g_received.end(); ++it) {
            if (it->number == number && (sender < 0 || it->sender == sender)) {
                line = it->line;
                g_received.erase(it);
                return true;
            }
        }
        return false;
    };
    g_receivedCv.wait_for(guard, std::chrono::milliseconds(timeoutMs), found);
    return line;
}

void say(const std::string& line)
{
    std::lock_guard<std::mutex> guard(g_outLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void err(const std::string& line)
{
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

std::string toHex(const void* data, int length)
{
    if (data == nullptr || length <= 0)
        return "-";
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (int i = 0; i < length; ++i) {
        hex += digits[p[i] >> 4];
        hex += digits[p[i] & 15];
    }
    return hex;
}

std::vector<unsigned char> fromHex(const std::string& hex)
{
    std::vector<unsigned char> bytes;
    if (hex == "-")
        return bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::u16string checkFailed(const char* file, int line, bool)
{
    err("check " + std::string(file ? file : "?") + ":" + std::to_string(line));
    return u"check failed";
}

void traced(const char16_t* text)
{
    err("trace " + ArUtf8::toStd(text));
}

void evented(arreport::EventKind kind, int, uint32_t id, int level, const char16_t* const* params, int count)
{
    char head[64];
    std::snprintf(head, sizeof head, "event 0x%08X %d %d", id, static_cast<int>(kind), level);
    std::string line = head;
    for (int i = 0; i < count; ++i) {
        line += ' ';
        line += ArUtf8::toStd(params && params[i] ? params[i] : u"");
    }
    err(line);
}

class PeerQueue : public ArIpcQueue {
public:
    using ArIpcQueue::ArIpcQueue;
    ~PeerQueue() override { close(); }

    void onMessage(int sender, int number, int value, const void* payload, int length) override
    {
        const std::string line = "msg " + std::to_string(sender) + " " + std::to_string(number) + " " +
                                 std::to_string(value) + " " + std::to_string(length) + " " +
                                 toHex(payload, length);
        say(line);
        {
            std::lock_guard<std::mutex> guard(g_receivedLock);
            g_received.push_back(Received{sender, number, line});
        }
        g_receivedCv.notify_all();
        // The server root's answer to message 0.
        if (number == 0 && g_answer.load())
            sendToPid(sender, 0, 0, nullptr, 0);
    }
};

} // namespace

int main()
{
    arreport::installHandlers(arreport::Handlers{&checkFailed, &traced, &evented});
    std::string queueName = "__QRV__";
    unsigned segmentBytes = 102400;
    int limit = 100;
    std::unique_ptr<PeerQueue> queue;
    std::map<std::string, std::unique_ptr<ArProcessMutex>> held;
    int exitCode = 0;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "queue") {
            in >> queueName;
            say("queue " + queueName);
        } else if (command == "size") {
            in >> segmentBytes;
            say("size " + std::to_string(segmentBytes));
        } else if (command == "limit") {
            in >> limit;
            say("limit " + std::to_string(limit));
        } else if (command == "register") {
            std::string name, init = "-";
            int type = 0, subtype = 0;
            in >> name >> type >> subtype >> init;
            const std::vector<unsigned char> data = fromHex(init);
            try {
                queue = std::make_unique<PeerQueue>(
                    ArString(queueName.c_str()), segmentBytes, limit, type, ArString(name.c_str()), 0,
                    data.empty() ? nullptr : data.data(), static_cast<int>(data.size()), subtype);
                say("registered " + std::to_string(getpid()));
            } catch (const ArIpcQException& e) {
                char code[16];
                std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(e.code()));
                say(std::string("error ") + code);
            }
        } else if (queue == nullptr && (command == "start" || command == "close" || command == "send" ||
                                        command == "state" || command == "validate")) {
            say("no queue");
        } else if (command == "start") {
            say(std::string("started ") + (queue->start() ? "1" : "0"));
        } else if (command == "close") {
            queue->close();
            say("closed");
        } else if (command == "validate") {
            std::string problem;
            const bool valid = queue->segment().validate(&problem);
            say(std::string("valid ") + (valid ? "1" : "0 " + problem));
        } else if (command == "state") {
            int pid = 0;
            in >> pid;
            say("state " + std::to_string(queue->getState(pid)));
        } else if (command == "pid") {
            say("pid " + std::to_string(getpid()));
        } else if (command == "answer") {
            std::string mode;
            in >> mode;
            g_answer.store(mode != "off");
            say("answer " + std::string(g_answer.load() ? "on" : "off"));
        } else if (command == "wait") {
            std::string from;
            int number = 0, timeoutMs = 0;
            in >> number >> from >> timeoutMs;
            const std::string got =
                takeMessage(number, from == "any" ? -1 : std::atoi(from.c_str()), timeoutMs);
            say(got.empty() ? std::string("timeout") : "got " + got);
        } else if (command == "send") {
            std::string how, target, hex = "-";
            int number = 0, value = 0;
            in >> how;
            if (how != "all")
                in >> target;
            in >> number >> value >> hex;
            const std::vector<unsigned char> payload = fromHex(hex);
            const void* p = payload.empty() ? nullptr : payload.data();
            const int n = static_cast<int>(payload.size());
            long result = 0;
            if (how == "pid")
                result = queue->sendToPid(std::atoi(target.c_str()), number, value, p, n);
            else if (how == "first")
                result = queue->sendToPidFirst(std::atoi(target.c_str()), number, value, p, n);
            else if (how == "name")
                result = queue->sendToName(ArString(target.c_str()), number, value, p, n);
            else if (how == "type")
                result = queue->sendToType(std::atoi(target.c_str()), number, value, p, n);
            else if (how == "all")
                result = queue->broadcast(number, value, p, n);
            say("sent " + std::to_string(result));
        } else if (command == "hold") {
            std::string name;
            in >> name;
            auto& mutex = held[name];
            if (!mutex)
                mutex = std::make_unique<ArProcessMutex>(ArString(name.c_str()), -1);
            mutex->lock();
            say("held " + name);
        } else if (command == "release") {
            std::string name;
            in >> name;
            auto found = held.find(name);
            if (found != held.end())
                found->second->unlock();
            say("released " + name);
        } else if (command == "signal") {
            std::string name;
            in >> name;
            ArProcessCondition(ArString(name.c_str())).signal();
            say("signalled " + name);
        } else if (command == "exit") {
            in >> exitCode;
            break;
        } else {
            say("unknown " + command);
        }
    }
    queue.reset();
    return exitCode;
}
