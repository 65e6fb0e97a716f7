// RecordingTransport: a transport that records, as short texts, every call an engine owner
// (the listener protocol, the upstream connector) forwards to it. Calls may come from several
// threads; read `calls` once they are done.
#pragma once

#include "util/net/ArTransport.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class RecordingTransport : public ArTransport {
public:
    void setConnectionId(unsigned id) override { record("id=" + std::to_string(id)); }
    void onConnectionReady() override { record("ready"); }
    bool onDisconnect() override
    {
        record("disconnect");
        return true;
    }
    bool detach() override { return true; }
    bool queueRead() override
    {
        record("queueRead");
        return true;
    }
    void onReadComplete(ArBuffer&, unsigned bytes) override { record("read=" + std::to_string(bytes)); }
    bool queueWrite() override
    {
        record("queueWrite");
        return true;
    }
    void onWriteComplete(unsigned bytes) override { record("wrote=" + std::to_string(bytes)); }
    bool writeGather(ArGatherBuffer&) override { return true; }
    bool writeBuffer(const ArBuffer&) override { return true; }
    bool onSpareEvent() override { return false; }
    bool isIdle(int64_t, int) override { return idle; }
    std::vector<std::string> calls;
    bool idle = false;

private:
    void record(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        calls.push_back(call);
    }
    std::mutex m_mutex;
};
AR_DECLARE_PTR(RecordingTransport);
