#pragma once
// A throwaway self-signed RSA certificate for TLS tests, made once per test
// process with OpenSSL.

#include <QByteArray>

namespace kolvo::test {

struct TestCert
{
    QByteArray certificatePem;
    QByteArray privateKeyPem;
};

const TestCert &testCert();

} // namespace kolvo::test
