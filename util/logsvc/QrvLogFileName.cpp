#include "util/logsvc/QrvLogFileName.h"

#include <ctime>

namespace {

ArString runFormat(int length)
{
    return ArString(arFormatted, u"%%0%dd", length);
}

// One bracket group (without the brackets), appended to `pieces`. False when malformed.
bool parseGroup(const ArString& group, std::vector<QrvLogFileName::Piece>& pieces, int& sequenceUnits)
{
    ArString upper = group;
    upper.toUpper();
    const int n = upper.length();
    int i = 0;
    while (i < n) {
        const char16_t c = upper.charAt(i);
        int run = 1;
        while (i + run < n && upper.charAt(i + run) == c)
            ++run;
        switch (c) {
        case u'Y':
            if (run != 4)
                return false;
            pieces.push_back({QrvLogFileName::kYear, ArString(u"%04d")});
            break;
        case u'M':
        case u'D':
            if (run > 2)
                return false;
            pieces.push_back({c == u'M' ? QrvLogFileName::kMonth : QrvLogFileName::kDay, runFormat(run)});
            break;
        case u'N':
            pieces.push_back({QrvLogFileName::kSequence, runFormat(run)});
            sequenceUnits += run;
            break;
        default:
            return false;
        }
        i += run;
    }
    return true;
}

} // namespace

bool QrvLogFileName::parse(const ArString& pattern)
{
    const int n = pattern.length();
    if (n > kMaxPatternLength)
        return false;
    std::vector<Piece> pieces;
    int sequenceUnits = 0;
    int afterLastGroup = 0; // index in `pieces` where the text after the last group begins
    int pos = 0;
    while (pos < n) {
        const int open = pattern.find(u'[', pos);
        const int close = pattern.find(u']', pos);
        if (close >= 0 && (open < 0 || close < open))
            return false; // "]" before the next "["
        if (open < 0)
            break;
        if (open > pos)
            pieces.push_back({kLiteral, pattern.mid(pos, open - pos)});
        const int end = pattern.find(u']', open + 1);
        if (end < 0)
            return false; // unclosed group
        if (!parseGroup(pattern.mid(open + 1, end - open - 1), pieces, sequenceUnits))
            return false;
        afterLastGroup = static_cast<int>(pieces.size());
        pos = end + 1;
    }
    if (sequenceUnits == 0)
        pieces.insert(pieces.begin() + afterLastGroup, Piece{kSequence, ArString(u"%02d")});
    if (pos < n)
        pieces.push_back({kLiteral, pattern.mid(pos)});

    ArString placeholder;
    for (int i = 0; i < sequenceUnits; ++i)
        placeholder += u'-';
    m_pieces = std::move(pieces);
    m_placeholder = placeholder;
    return true;
}

void QrvLogFileName::setDefaultAccess()
{
    m_pieces = {{kLiteral, ArString(u"access.")}, {kYear, ArString(u"%04d")},
                {kMonth, ArString(u"%02d")},      {kDay, ArString(u"%02d")},
                {kSequence, ArString(u"%02d")},   {kLiteral, ArString(u".log")}};
    m_placeholder = u"--";
}

ArString QrvLogFileName::build(const ArTime& time, int sequence) const
{
    tm fields{};
    time.localFields(fields);
    ArString name;
    for (const Piece& piece : m_pieces) {
        switch (piece.kind) {
        case kLiteral:
            name += piece.format;
            break;
        case kYear:
            name += ArString(arFormatted, piece.format.c_str(), fields.tm_year + 1900);
            break;
        case kMonth:
            name += ArString(arFormatted, piece.format.c_str(), fields.tm_mon + 1);
            break;
        case kDay:
            name += ArString(arFormatted, piece.format.c_str(), fields.tm_mday);
            break;
        default:
            if (sequence == -1)
                name += m_placeholder;
            else
                name += ArString(arFormatted, piece.format.c_str(), sequence);
        }
    }
    return name;
}
