// QrvLogFileName: the FileName pattern of a log, parsed into pieces from which its file names
// and date keys are built.
//
// Text outside "[...]" is literal; a group holds runs of Y (exactly 4: year), M and D (1 or 2:
// month, day) and N (any length: sequence), upper case or lower case. A pattern without any N
// gets a two-digit sequence in front of the text after its last group. Names always use the
// local date, whatever the log's UTC flag.
#pragma once

#include "util/core/ArString.h"
#include "util/core/ArTime.h"

#include <vector>

class QrvLogFileName {
public:
    enum Kind : int { kLiteral = 0, kYear = 1, kMonth = 2, kDay = 3, kSequence = 4 };
    struct Piece {
        int kind;
        ArString format; // the literal text, or a printf format such as "%02d"
    };
    static constexpr int kMaxPatternLength = 250;

    // Replaces the pieces and placeholder by those of `pattern`. False (nothing changed) when
    // the pattern is longer than 250 characters or a group is malformed.
    bool parse(const ArString& pattern);
    // "access." year "%04d" month "%02d" day "%02d" sequence "%02d" ".log", placeholder "--".
    void setDefaultAccess();

    // The name for the local date of `time` and `sequence`; with -1 the sequence is the
    // placeholder and the result is the date key (it changes exactly when the date part does).
    ArString build(const ArTime& time, int sequence) const;

    // Takes pieces and placeholder as they are (from a log's stored settings).
    void assign(std::vector<Piece> pieces, const ArString& placeholder)
    {
        m_pieces = std::move(pieces);
        m_placeholder = placeholder;
    }

    const std::vector<Piece>& pieces() const { return m_pieces; }
    const ArString& placeholder() const { return m_placeholder; }

private:
    std::vector<Piece> m_pieces;
    ArString m_placeholder; // one "-" per N of the pattern
};
