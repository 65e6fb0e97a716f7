// RecordingTransport: a transport that records, as short texts, every call an engine owner
// (the listener protocol, the upstream connector) forwards to it.
#pragma once

#include "util/net/ArTransport.h"

#include <cstdint>
#include <string>
#include <vector>

class RecordingTransport : public ArTransport {
public:
    void setConnectionId(unsigned id) override { calls.push_back("id=" + std::to_string(id)); }
    void onConnectionReady() override { calls.push_back("ready"); }
    bool onDisconnect() override
    {
        calls.push_back("disconnect");
        return true;
    }
    bool detach() override { return true; }
    bool queueRead() override
    {
        calls.push_back("queueRead");
        return true;
    }
    void onReadComplete(ArBuffer&, unsigned bytes) override
    {
        calls.push_back("read=" + std::to_string(bytes));
    }
    bool queueWrite() override
    {
        calls.push_back("queueWrite");
        return true;
    }
    void onWriteComplete(unsigned bytes) override { calls.push_back("wrote=" + std::to_string(bytes)); }
    bool writeGather(ArGatherBuffer&) override { return true; }
    bool writeBuffer(const ArBuffer&) override { return true; }
    bool onSpareEvent() override { return false; }
    bool isIdle(int64_t, int) override { return idle; }
    std::vector<std::string> calls;
    bool idle = false;
};
AR_DECLARE_PTR(RecordingTransport);
