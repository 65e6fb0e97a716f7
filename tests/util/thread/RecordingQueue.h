// RecordingQueue: an ArIpcQueue for tests that keeps every message it receives.
#pragma once

#include "util/thread/ArIpcQueue.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class RecordingQueue : public ArIpcQueue {
public:
    struct Received {
        int sender;
        int number;
        int value;
        bool nullPayload;
        std::string payload;
    };

    RecordingQueue(const ArString& name, int type = 6, int durableLimit = 100, unsigned bytes = 102400,
                   const void* init = nullptr, int initLength = 0, int subtype = 0)
        : ArIpcQueue(u"__QRV__", bytes, durableLimit, type, name, 0, init, initLength, subtype)
    {
    }
    ~RecordingQueue() override { close(); }

    // Runs on the reader thread after the message is recorded (may send).
    std::function<void(const Received&)> onReceived;

    void onMessage(int sender, int number, int value, const void* payload, int length) override
    {
        Received r{sender, number, value, payload == nullptr,
                   payload ? std::string(static_cast<const char*>(payload), static_cast<size_t>(length))
                           : ""};
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_received.push_back(r);
        }
        m_arrived.notify_all();
        if (onReceived)
            onReceived(r);
    }

    // Waits until `count` messages have arrived (30 s at most); all of them.
    std::vector<Received> waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_arrived.wait_for(lock, std::chrono::seconds(30), [&] { return m_received.size() >= count; });
        return m_received;
    }

    size_t count()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_received.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<Received> m_received;
};
