// The calendar arithmetic of the ages, the scan's times and smbstatus's
// timestamps, against dates worked out apart: the months around the end of
// February, century years, and times just before and after 1970.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/civil_date.h"

TEST(CivilDate, DaysAndTextAgreeWithTheCalendar) {
    const struct {
        int y;
        unsigned m, d;
        long long days;
    } dates[] = {
        {1970, 1, 1, 0},         {1969, 12, 31, -1},      {2000, 2, 28, 11015},    {2000, 2, 29, 11016},
        {2000, 3, 1, 11017},     {2024, 1, 31, 19753},    {2024, 2, 1, 19754},     {2100, 2, 28, 47540},
        {2100, 3, 1, 47541},     {1900, 2, 28, -25509},   {1600, 2, 29, -135081},  {1, 1, 1, -719162},
        {9999, 12, 31, 2932896}, {2026, 12, 21, 20808},
    };
    for (const auto& c : dates) {
        char want[16];
        std::snprintf(want, sizeof want, "%04d-%02u-%02u", c.y, c.m, c.d);
        EXPECT_EQ(korvane::days_from_civil(c.y, c.m, c.d), c.days) << want;
        EXPECT_EQ(korvane::utc_text(c.days * 86400 + 43200), std::string(want) + "T12:00:00Z");
    }
    const struct {
        long long t;
        const char* text;
    } times[] = {
        {0, "1970-01-01T00:00:00Z"},           {-1, "1969-12-31T23:59:59Z"},
        {-86399, "1969-12-31T00:00:01Z"},      {-86400, "1969-12-31T00:00:00Z"},
        {-86401, "1969-12-30T23:59:59Z"},      {86399, "1970-01-01T23:59:59Z"},
        {86400, "1970-01-02T00:00:00Z"},       {951782399, "2000-02-28T23:59:59Z"},
        {951868799, "2000-02-29T23:59:59Z"},   {951868800, "2000-03-01T00:00:00Z"},
        {1798454194, "2026-12-28T10:36:34Z"},  {253402300799, "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : times) EXPECT_EQ(korvane::utc_text(c.t), c.text) << c.t;
}
