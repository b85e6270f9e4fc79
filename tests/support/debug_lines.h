#pragma once
// The debug lines of one logging category written while a DebugLines lives:
// with the category's debug output switched on meanwhile, or under the rules
// a role starts with (nothing set), to see what a user gets by default.

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

#include <vector>

namespace kolvo::test {

class DebugLines
{
public:
    enum class Rules { SwitchedOn, AsStarted };

    explicit DebugLines(const char *category, Rules rules = Rules::SwitchedOn)
    {
        sCategory = category;
        sLines().clear();
        QLoggingCategory::setFilterRules(rules == Rules::SwitchedOn
                                             ? QStringLiteral("%1.debug=true").arg(QLatin1String(category))
                                             : QString());
        fPrevious = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
            if (type == QtDebugMsg && context.category && sCategory == context.category)
                sLines().push_back(text);
        });
    }
    ~DebugLines()
    {
        qInstallMessageHandler(fPrevious);
        QLoggingCategory::setFilterRules(QString());
    }
    DebugLines(const DebugLines &) = delete;
    DebugLines &operator=(const DebugLines &) = delete;

    static std::vector<QString> &sLines()
    {
        static std::vector<QString> lines;
        return lines;
    }

private:
    static inline QByteArray sCategory;
    QtMessageHandler fPrevious = nullptr;
};

} // namespace kolvo::test
