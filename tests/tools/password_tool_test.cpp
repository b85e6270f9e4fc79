// The password tool stores a password that it, and every role, reads back
// from the same per-user settings file.

#include "test_env.h"

#include <QProcess>

#include <gtest/gtest.h>

using kolvo::test::IsolatedEnv;

namespace {
QString run(const IsolatedEnv &env, const QStringList &args, const QByteArray &input, int *code)
{
    QProcess p;
    p.setProcessEnvironment(env.environment());
    p.start(QStringLiteral(KOLVO_PASSWORD_TOOL), args);
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(30000);
    *code = p.exitCode();
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}
} // namespace

TEST(PasswordTool, SetThenShow)
{
    IsolatedEnv env;
    int code = -1;
    run(env, {QStringLiteral("show")}, {}, &code);
    EXPECT_NE(code, 0);
    run(env, {QStringLiteral("set")}, "blue harbor 9\n", &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(run(env, {QStringLiteral("show")}, {}, &code), QStringLiteral("blue harbor 9"));
    EXPECT_EQ(code, 0);
}
