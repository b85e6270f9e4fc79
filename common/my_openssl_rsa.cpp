/*
 * Builds a fresh self-signed RSA certificate and private key as PEM text with OpenSSL, and checks
 * whether a stored certificate and key parse and belong together. Every OpenSSL object is held by
 * a unique_ptr alias whose deleter calls the matching free function, so each early return releases
 * what was made so far. Failures go through fail(), which clears the thread's error queue and
 * writes to stderr. The caller's strings are swapped in only after every step has succeeded.
 */
#include "common/my_openssl_rsa.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <limits>
#include <memory>

namespace {

// Calls the given OpenSSL free function; Owned pairs a raw pointer with it.
template <class T, void (*Free)(T *)>
struct Deleter
{
    void operator()(T *p) const { Free(p); }
};
template <class T, void (*Free)(T *)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

// BIO_free returns int, so it cannot be the void(*)(T *) template argument itself; this wrapper
// gives it that form.
void bioFree(BIO *bio)
{
    BIO_free(bio);
}

using PKeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using PKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;
using Name = Owned<X509_NAME, X509_NAME_free>;
using Bio = Owned<BIO, bioFree>;
using Bignum = Owned<BIGNUM, BN_free>;
using Asn1Int = Owned<ASN1_INTEGER, ASN1_INTEGER_free>;

// Failures leave nothing on this thread's OpenSSL error queue, where the next
// TLS call would take it for its own.
bool fail(const char *message)
{
    ERR_clear_error();
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    return false;
}

bool bioText(BIO *bio, std::string &text)
{
    char *data = nullptr;
    // The memory BIO's contents are borrowed, so they are copied before the BIO is freed; an empty
    // BIO counts as a failure.
    const long size = BIO_get_mem_data(bio, &data);
    if (size <= 0 || !data)
        return false;
    text.assign(data, static_cast<std::size_t>(size));
    return true;
}

// Refuses every pass phrase, so that reading an encrypted key fails instead
// of asking on the terminal.
int noPassphrase(char *, int, int, void *)
{
    return -1;
}

Bio memoryBio(const std::string &text)
{
    // BIO_new_mem_buf takes an int length, so a longer text yields a null Bio, which callers treat
    // as failure. The BIO reads text's storage in place, so text must outlive it.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return Bio();
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

} // namespace

bool TMyOpenSSLRSA::generateCertificate(std::string &certificatePem, std::string &privateKeyPem,
                                        const std::string &commonName, const std::string &organisation)
{
    PKeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    if (!ctx)
        return fail("Failed to create EVP_PKEY_CTX");
    if (EVP_PKEY_keygen_init(ctx.get()) <= 0)
        return fail("Failed to initialize key generation");
    // EVP_PKEY_keygen allocates the key, and key owns it from the next line on.
    EVP_PKEY *rawKey = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &rawKey) <= 0)
        return fail("Failed to generate RSA key pair");
    PKey key(rawKey);

    Cert cert(X509_new());
    if (!cert)
        return fail("Failed to create X509 certificate");
    // Version numbers count from 0, so the value 2 is X.509 v3.
    if (X509_set_version(cert.get(), 2) != 1)
        return fail("Failed to set the certificate version");

    unsigned char serial[SerialBytes];
    if (RAND_bytes(serial, SerialBytes) != 1)
        return fail("Failed to generate random serial number");
    // With the top bit clear, the 20 random bytes encode in DER without an extra leading zero, so
    // the serial stays at most 20 octets long.
    serial[0] &= 0x7f; // a positive number in DER
    Bignum serialNumber(BN_bin2bn(serial, SerialBytes, nullptr));
    // A null BIGNUM skips the conversion, so either failure lands in the one check below.
    Asn1Int serialInteger(serialNumber ? BN_to_ASN1_INTEGER(serialNumber.get(), nullptr) : nullptr);
    if (!serialInteger || X509_set_serialNumber(cert.get(), serialInteger.get()) != 1)
        return fail("Failed to set the serial number");

    Name name(X509_NAME_new());
    if (!name)
        return fail("Error X509_NAME_new.");
    const auto *org = reinterpret_cast<const unsigned char *>(organisation.c_str());
    const auto *cn = reinterpret_cast<const unsigned char *>(commonName.c_str());
    // Subject and issuer get the same name, which makes the certificate self-issued. The length -1
    // makes OpenSSL take each value up to its terminating zero.
    if (X509_NAME_add_entry_by_txt(name.get(), "C", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("US"),
                                   -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_ASC, org, -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1 ||
        X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1)
        return fail("Failed to set the certificate name");

    // Valid from now for ValiditySeconds; X509_gmtime_adj returns null on failure.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), ValiditySeconds) ||
        X509_set_pubkey(cert.get(), key.get()) != 1)
        return fail("Failed to set the validity or public key");

    // Signing must come after every field is set, because the signature covers only what is in the
    // certificate at this point.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return fail("Failed to sign the certificate");

    Bio certBio(BIO_new(BIO_s_mem()));
    std::string certText;
    if (!certBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 || !bioText(certBio.get(), certText))
        return fail("Failed to write certificate to BIO");
    Bio keyBio(BIO_new(BIO_s_mem()));
    std::string keyText;
    // No cipher and no pass phrase are given, so the key is written unencrypted.
    if (!keyBio ||
        PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        !bioText(keyBio.get(), keyText))
        return fail("Failed to write private key to BIO");

    certificatePem.swap(certText);
    privateKeyPem.swap(keyText);
    return true;
}

bool TMyOpenSSLRSA::checkCertificateAndPrivateKey(const std::string &certificatePem,
                                                  const std::string &privateKeyPem)
{
    if (certificatePem.empty() || privateKeyPem.empty())
        return false;
    Bio certBio = memoryBio(certificatePem);
    Bio keyBio = memoryBio(privateKeyPem);
    if (!certBio || !keyBio)
        return false;
    // The key is read only if the certificate parsed. noPassphrase makes an encrypted key fail
    // here instead of prompting.
    Cert cert(PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr));
    PKey key(cert ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr) : nullptr);
    const bool ok = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
    // On failure the error queue is cleared as in fail(), but nothing is printed.
    if (!ok)
        ERR_clear_error();
    return ok;
}
