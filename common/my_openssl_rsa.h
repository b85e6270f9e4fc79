#pragma once
// The TLS listener's self-signed certificate: creation of a fresh RSA key
// and X.509 v3 certificate (PEM), and the check that a stored pair belongs
// together.

#include <string>

class TMyOpenSSLRSA
{
public:
    static constexpr long ValiditySeconds = 315360000; // 3650 days
    static constexpr int SerialBytes = 20;

    TMyOpenSSLRSA() = delete;

    // A new RSA key pair (OpenSSL's defaults: 2048 bits, exponent 65537) and
    // a certificate for C=US, O=organisation, CN=commonName, issued by
    // itself, signed with SHA-256. Outputs are PEM (the key as unencrypted
    // PKCS#8). False on any failure, said on stderr; outputs then unchanged.
    static bool generateCertificate(std::string &certificatePem, std::string &privateKeyPem,
                                    const std::string &commonName, const std::string &organisation);
    // True only when both texts parse (certificate, unencrypted private key)
    // and the key matches the certificate's public key.
    static bool checkCertificateAndPrivateKey(const std::string &certificatePem, const std::string &privateKeyPem);
};
