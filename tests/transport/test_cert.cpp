/*
 * Builds a self-signed RSA certificate and its private key as PEM text with OpenSSL, once per test
 * process. make() creates the key and a one-day certificate, signs it, and writes each part into a
 * memory BIO that bioBytes copies out before the BIO is freed. testCert keeps the result in a
 * function-local static.
 */
#include "test_cert.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace kolvo::test {

namespace {

QByteArray bioBytes(BIO *bio)
{
    char *data = nullptr;
    // data points into the BIO's own buffer, so it is copied here before the caller frees the BIO.
    const long len = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(len));
}

TestCert make()
{
    TestCert out;
    EVP_PKEY *key = EVP_RSA_gen(2048);
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // 3600 * 24 = 86400 seconds, so the certificate is valid for one day from now.
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
    X509_set_pubkey(x, key);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("transport test"),
                               -1, -1, 0);
    // The issuer is the subject itself, which makes the certificate self-signed.
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());

    BIO *cb = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(cb, x);
    out.certificatePem = bioBytes(cb);
    BIO_free(cb);
    BIO *kb = BIO_new(BIO_s_mem());
    // The key is written in traditional form and without encryption, since the cipher and
    // passphrase are null.
    PEM_write_bio_PrivateKey_traditional(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.privateKeyPem = bioBytes(kb);
    BIO_free(kb);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

} // namespace

const TestCert &testCert()
{
    // The function-local static is built once, on the first call, and C++ makes that
    // initialisation thread-safe.
    static const TestCert cert = make();
    return cert;
}

} // namespace kolvo::test
