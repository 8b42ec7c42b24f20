// JSON written as it is made, piece by piece into a small buffer that is
// handed on when full, for outputs too large to hold as a QJsonDocument tree
// (the plan of a screen of 100,000 items). The bytes are those
// QJsonDocument::toJson(QJsonDocument::Indented) writes for the same
// document, as long as the caller gives each object's keys in the order
// QJsonObject keeps them (sorted).
#ifndef TALMO_HOST_JSON_STREAM_H
#define TALMO_HOST_JSON_STREAM_H

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cmath>
#include <functional>
#include <utility>
#include <vector>

namespace talmo::host {

class JsonStream {
public:
    // Takes the bytes written so far; called when the buffer is full and at
    // the end of the document.
    using Sink = std::function<void(const QByteArray&)>;

    explicit JsonStream(Sink sink, int bufferBytes = 1 << 16)
        : sink_(std::move(sink)), bufferBytes_(bufferBytes) {
        buffer_.reserve(bufferBytes_ + 256);
    }
    JsonStream(const JsonStream&) = delete;
    JsonStream& operator=(const JsonStream&) = delete;
    ~JsonStream() { flush(); }

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }

    // The key of the next value in the open object (ASCII without escapes).
    void key(const char* name) {
        nextEntry();
        buffer_ += '"';
        buffer_ += name;
        buffer_ += "\": ";
        keyed_ = true;
    }

    void value(const QString& text) {
        nextEntry();
        buffer_ += '"';
        appendEscaped(text);
        buffer_ += '"';
        spill();
    }
    void value(bool b) {
        nextEntry();
        buffer_ += b ? "true" : "false";
        spill();
    }
    void value(int n) { value(static_cast<qint64>(n)); }
    void value(qint64 n) {
        // Qt 6 keeps integers whole; Qt 5 makes them doubles, which differ
        // beyond 2^53.
        if (kIntegersAsDoubles && (n > kWholeLimit || n < -kWholeLimit)) {
            value(static_cast<double>(n));
            return;
        }
        nextEntry();
        buffer_ += QByteArray::number(n);
        spill();
    }
    void value(double d) {
        nextEntry();
        buffer_ += number(d);
        spill();
    }
    void null() {
        nextEntry();
        buffer_ += "null";
        spill();
    }

    // Hands on what is buffered.
    void flush() {
        if (!buffer_.isEmpty()) {
            sink_(buffer_);
            buffer_.clear();
        }
    }

    // A double as QJsonDocument writes it: whole numbers in full up to the
    // limit below, every other in the shortest form that reads back the same;
    // null for what JSON cannot hold.
    static QByteArray number(double d) {
        if (!std::isfinite(d)) {
            return QByteArrayLiteral("null");
        }
        const double magnitude = std::abs(d);
        const bool whole = magnitude == std::floor(magnitude) &&
                           magnitude <= static_cast<double>(kWholeDoubleLimit);
        return QByteArray::number(d, whole ? 'f' : 'g', QLocale::FloatingPointShortest);
    }

private:
    // Qt 6 writes whole doubles in full up to 2^53, Qt 5 while they fit in
    // 64 bits.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    static constexpr double kWholeDoubleLimit = 9007199254740992.0;
    static constexpr bool kIntegersAsDoubles = false;
#else
    static constexpr double kWholeDoubleLimit = 18446744073709551615.0;
    static constexpr bool kIntegersAsDoubles = true;
#endif
    static constexpr qint64 kWholeLimit = qint64(1) << 53;

    // Before a value or a key: the separator and the indent of a new entry,
    // unless a key has just been written for it.
    void nextEntry() {
        if (keyed_) {
            keyed_ = false;
            return;
        }
        if (entries_.empty()) {
            return; // the document's own value
        }
        if (entries_.back()++ > 0) {
            buffer_ += ",\n";
        }
        buffer_.append(4 * static_cast<int>(entries_.size()), ' ');
    }
    void open(char bracket) {
        nextEntry();
        buffer_ += bracket;
        buffer_ += '\n';
        entries_.push_back(0);
    }
    void close(char bracket) {
        if (entries_.back() > 0) {
            buffer_ += '\n';
        }
        entries_.pop_back();
        buffer_.append(4 * static_cast<int>(entries_.size()), ' ');
        buffer_ += bracket;
        if (entries_.empty()) {
            buffer_ += '\n';
            flush();
        }
        spill();
    }
    void spill() {
        if (buffer_.size() >= bufferBytes_) {
            flush();
        }
    }
    // As QJsonDocument escapes: the quote, the backslash and the control
    // characters; everything else as UTF-8, a lone surrogate as \uXXXX.
    void appendEscaped(const QString& text) {
        static const char kHex[] = "0123456789abcdef";
        const qsizetype n = text.size();
        const QChar* chars = text.constData();
        // The usual text, printable ASCII without a quote or backslash, as
        // it is, in one piece.
        qsizetype plain = 0;
        while (plain < n && chars[plain].unicode() >= 0x20 && chars[plain].unicode() < 0x80 &&
               chars[plain] != QLatin1Char('"') && chars[plain] != QLatin1Char('\\')) {
            ++plain;
        }
        const qsizetype at = buffer_.size();
        buffer_.resize(at + plain);
        char* to = buffer_.data() + at;
        for (qsizetype i = 0; i < plain; ++i) {
            to[i] = static_cast<char>(chars[i].unicode());
        }
        for (qsizetype i = plain; i < n; ++i) {
            const char16_t u = text.at(i).unicode();
            if (u >= 0x20 && u < 0x80 && u != u'"' && u != u'\\') {
                buffer_ += static_cast<char>(u);
                continue;
            }
            if (u < 0x80) {
                buffer_ += '\\';
                switch (u) {
                case u'"':
                    buffer_ += '"';
                    break;
                case u'\\':
                    buffer_ += '\\';
                    break;
                case u'\b':
                    buffer_ += 'b';
                    break;
                case u'\f':
                    buffer_ += 'f';
                    break;
                case u'\n':
                    buffer_ += 'n';
                    break;
                case u'\r':
                    buffer_ += 'r';
                    break;
                case u'\t':
                    buffer_ += 't';
                    break;
                default:
                    buffer_ += "u00";
                    buffer_ += kHex[u >> 4];
                    buffer_ += kHex[u & 0xF];
                }
                continue;
            }
            const bool pair = QChar::isHighSurrogate(u) && i + 1 < n &&
                              QChar::isLowSurrogate(text.at(i + 1).unicode());
            if (QChar::isSurrogate(u) && !pair) {
                buffer_ += "\\u";
                buffer_ += kHex[(u >> 12) & 0xF];
                buffer_ += kHex[(u >> 8) & 0xF];
                buffer_ += kHex[(u >> 4) & 0xF];
                buffer_ += kHex[u & 0xF];
                continue;
            }
            buffer_ += QStringView(text).mid(i, pair ? 2 : 1).toUtf8();
            i += pair ? 1 : 0;
        }
    }

    Sink sink_;
    int bufferBytes_;
    QByteArray buffer_;
    std::vector<int> entries_; // per open container: the entries so far
    bool keyed_ = false;
};

} // namespace talmo::host

#endif
