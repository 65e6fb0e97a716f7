// ArPermissionSet: allow/deny access rules for clients, in the "Allow,Deny" / "Deny,Allow"
// manner.
//
// An allow list, a deny list (entries lower-case, in the order given) and an order. A new set
// has both lists empty, order "Deny,Allow", the allow text empty and the deny text "All", and
// allows everybody. Matching an entry is the comparer's business (IPermissionComparer), so
// the same set serves client addresses and names.
//
// No lock: a set is changed only before the threads that read it start (the listeners), and
// read concurrently afterwards.
#pragma once

#include "util/core/ArConfigNode.h"
#include "util/core/ArString.h"

#include <cstdint>
#include <vector>

class IPermissionComparer;

class ArPermissionSet {
public:
    enum Order : int32_t { kAllowDeny = 0, kDenyAllow = 1 };

    ArPermissionSet();
    ArPermissionSet(const ArPermissionSet&) = default;
    ArPermissionSet& operator=(const ArPermissionSet&) = default;
    virtual ~ArPermissionSet() = default;

    // Keep the text, then rebuild the list from it: pieces between commas, trimmed, empty
    // ones skipped, lower-cased, appended in order. A piece "all" clears the list, appends
    // "all" and ends the parsing. An allow list that comes out non-empty also gets the local
    // host name (ArNetInfo::getLocalhostName) as a last entry; the deny list never does.
    void setAllow(const ArString& text);
    void setDeny(const ArString& text);
    // "Deny,Allow" (words trimmed, case ignored) selects kDenyAllow, "Allow,Deny" kAllowDeny;
    // a text without a comma or with any other words changes nothing.
    void setOrder(const ArString& text);
    // "Allow,Deny" or "Deny,Allow"; any other order value is a failed internal check and
    // gives the empty text.
    ArString getOrderText() const;
    // The children "Allow" and "Deny" (default empty) and "Order" (default "Deny,Allow") into
    // the setters; a missing or empty child gives the default. A null node applies the
    // defaults.
    void readConfig(const ArConfigNodePtr& node);

    // The decision for one client:
    //  1. A comparer that decides in preCheck has the last word.
    //  2. Both lists empty: allowed.
    //  3. "Allow,Deny": allowed when an allow entry matches and no deny entry does.
    //  4. "Deny,Allow": allowed when no deny entry matches or an allow entry does.
    //  5. Any other order: a failed internal check; allowed.
    // Each list is walked in order up to its first matching entry.
    bool isAllowed(IPermissionComparer& comparer) const;

    const std::vector<ArString>& getAllowList() const { return m_allow; }
    const std::vector<ArString>& getDenyList() const { return m_deny; }
    int32_t getOrder() const { return m_order; }
    const ArString& getAllowText() const { return m_allowText; }
    const ArString& getDenyText() const { return m_denyText; }

    // Test-only: stores any order value, also one that no text produces.
    void setOrderForTest(int32_t order) { m_order = order; }

private:
    // Rebuilds `list` from `text` as setAllow describes, without the local host name.
    static void parseList(const ArString& text, std::vector<ArString>& list);
    // Whether some entry of the list matches; stops at the first that does.
    static bool anyMatches(const std::vector<ArString>& list, IPermissionComparer& comparer);

    std::vector<ArString> m_allow;
    std::vector<ArString> m_deny;
    int32_t m_order = kDenyAllow;
    ArString m_allowText;
    ArString m_denyText;
};
