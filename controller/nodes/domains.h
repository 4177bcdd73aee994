// Built-in domestic domain suffixes that go direct (DNS through the direct
// server, traffic through "direct") when the setting bypass_ru is on.
// Internationalised top-level domains are written in punycode, the form DNS
// queries and TLS server names carry.
#pragma once

#include <array>
#include <string_view>

namespace zelk {

inline constexpr std::array<std::string_view, 40> ruDirectDomains = {
    // national top-level domains: ru, su, рф, рус, москва, дети
    "ru", "su", "xn--p1ai", "xn--p1acf", "xn--80adxhks", "xn--d1acj3b",
    // search portal and its content delivery
    "yandex.ru", "yandex.net", "yastatic.net", "ya.ru",
    // social networks
    "vk.com", "vk.ru", "userapi.com", "vkuser.net", "vk-portal.net",
    // mail portal
    "mail.ru", "mycdn.me", "ok.ru",
    // banks
    "sberbank.ru", "tbank.ru", "tinkoff.ru", "vtb.ru", "alfabank.ru",
    // government services
    "gosuslugi.ru",
    // marketplaces
    "ozon.ru", "ozone.ru", "wildberries.ru", "wbbasket.ru", "wb.ru", "avito.ru", "avito.st",
    // video
    "rutube.ru", "kinopoisk.ru", "ivi.ru",
    // maps
    "2gis.ru", "2gis.com",
    // messenger
    "max.ru", "oneme.ru",
    // antivirus
    "kaspersky.ru", "kaspersky.com"};

}  // namespace zelk
