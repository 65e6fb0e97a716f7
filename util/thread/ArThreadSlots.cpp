#include "util/thread/ArThreadSlots.h"

#include "util/core/ArReport.h"
#include "util/platform/ArThreadSlotKey.h"
#include "util/thread/ArThreadOnlyMutex.h"
#include "util/thread/ScopedMutexLock.h"

#include <new>

struct ArThreadSlotTable {
    struct Entry {
        ArThreadSlotCleanup cleanup;
        void* value;
        bool used;
    };
    Entry entries[arslot::kCount];
    // Links of the list of live tables.
    ArThreadSlotTable* prev;
    ArThreadSlotTable* next;
};

namespace {

// Rounds of clean-up a slot may take before a clean-up that keeps storing is given up on.
constexpr int kMaxCleanupRounds = 8;

// The key's value of a thread whose slots were cleaned up.
char g_closedMark;

void* closedMark()
{
    return &g_closedMark;
}

// Every live table, so the tables that threads keep until the process ends stay reachable
// (the key has no destructor, and the thread's own copy of the pointer goes with the thread).
// Made on first use and never destroyed: threads may still start and end during exit.
class LiveTables {
public:
    LiveTables() : m_lock(false), m_head(nullptr) {}

    void add(ArThreadSlotTable* table)
    {
        ScopedMutexLock guard(&m_lock);
        table->prev = nullptr;
        table->next = m_head;
        if (m_head != nullptr)
            m_head->prev = table;
        m_head = table;
    }

    void remove(ArThreadSlotTable* table)
    {
        ScopedMutexLock guard(&m_lock);
        if (table->prev != nullptr)
            table->prev->next = table->next;
        else
            m_head = table->next;
        if (table->next != nullptr)
            table->next->prev = table->prev;
    }

private:
    ArThreadOnlyMutex m_lock;
    ArThreadSlotTable* m_head; // guarded by m_lock
};

LiveTables& liveTables()
{
    static LiveTables* tables = new LiveTables();
    return *tables;
}

ArThreadSlotTable* existingTable()
{
    void* value = arplatform::slotKeyGet();
    return value == closedMark() ? nullptr : static_cast<ArThreadSlotTable*>(value);
}

bool validIndex(int index)
{
    return index >= 0 && index < arslot::kCount;
}

// Takes the entry out before its clean-up runs, so a clean-up that reads or stores the slot
// sees it empty. True when there was an entry.
bool cleanEntry(ArThreadSlotTable* table, int index)
{
    ArThreadSlotTable::Entry& slot = table->entries[index];
    if (!slot.used)
        return false;
    const ArThreadSlotTable::Entry old = slot;
    slot = ArThreadSlotTable::Entry{nullptr, nullptr, false};
    if (old.cleanup != nullptr)
        old.cleanup(old.value);
    return true;
}

} // namespace

void* threadSlotGet(int index)
{
    if (!validIndex(index))
        return nullptr;
    ArThreadSlotTable* table = existingTable();
    if (table == nullptr || !table->entries[index].used)
        return nullptr;
    return table->entries[index].value;
}

bool threadSlotSet(int index, void* value, ArThreadSlotCleanup cleanup)
{
    if (!validIndex(index))
        return false;
    ArThreadSlotTable* table = threadSlotTable();
    if (table == nullptr)
        return false;
    int rounds = 0;
    while (cleanEntry(table, index)) {
        if (++rounds == kMaxCleanupRounds) {
            // A clean-up that stores into its own slot every time would never let this end.
            AR_CHECK_FAILED();
            break;
        }
    }
    table->entries[index] = ArThreadSlotTable::Entry{cleanup, value, true};
    return true;
}

ArThreadSlotTable* threadSlotTable()
{
    if (!arplatform::slotKeyAvailable())
        return nullptr;
    void* value = arplatform::slotKeyGet();
    if (value == closedMark())
        return nullptr;
    if (value != nullptr)
        return static_cast<ArThreadSlotTable*>(value);
    ArThreadSlotTable* table = new (std::nothrow) ArThreadSlotTable{};
    if (table == nullptr)
        return nullptr;
    if (!arplatform::slotKeySet(table)) {
        delete table;
        return nullptr;
    }
    liveTables().add(table);
    return table;
}

void threadSlotsCleanup()
{
    ArThreadSlotTable* table = existingTable();
    if (table != nullptr) {
        bool cleaned = true;
        for (int round = 0; cleaned && round < kMaxCleanupRounds; ++round) {
            cleaned = false;
            for (int index = 0; index < arslot::kCount; ++index)
                cleaned = cleanEntry(table, index) || cleaned;
        }
        // What the clean-ups of the last round stored again is dropped unrun.
        for (const ArThreadSlotTable::Entry& entry : table->entries) {
            if (entry.used) {
                AR_CHECK_FAILED();
                break;
            }
        }
        liveTables().remove(table);
    }
    // Closed even without a table, so a late use cannot make a table nobody frees.
    arplatform::slotKeySet(closedMark());
    delete table;
}
