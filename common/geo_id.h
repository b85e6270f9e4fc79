#pragma once
// Country of a Qt 5 locale to the Windows geographical location identifier
// (GEOID) that peers expect in a version record's "country_code".

#include <QtGlobal>

struct TGeoIdPair
{
    qint32 country; // QLocale::Country value of Qt 5
    qint32 geoId;   // Windows GEOID of the same country or region
};

class TGeoId
{
public:
    static constexpr int LocationCount = 250;
    // Sorted by country value; countries without a GEOID have no pair.
    static const TGeoIdPair LocationMap[LocationCount];

    // 0 for 0 and for any country without a pair.
    static int countryToGeoId(int country);

    TGeoId() = delete;
};
