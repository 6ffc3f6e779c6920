// Names as the console shows them.
#include <pictorake/report.h>

#include <gtest/gtest.h>

#include <string>

TEST(Report, ControlBytesShowAsQuestionMarks)
{
	struct CCase
	{
		std::string m_Name;
		std::string m_Shown;
	};
	const CCase aCases[] = {
		{"grass_main", "grass_main"},
		{"", ""},
		{"a\x1b[8mb", "a?[8mb"},
		{"line\nfeed\rreturn\ttab", "line?feed?return?tab"},
		{std::string("nul\0byte", 8), "nul?byte"},
		{"\x01\x1f\x20\x7e\x7f", "?? ~?"},
		// Split literals end a hex escape; each case stays on its line.
		// clang-format off
		// C1 controls, as UTF-8 and as lone bytes; other text stays.
		{"\x80\x9b\xc2\x9b" "a\xc3\xa9\xff", "???a\xc3\xa9\xff"},
		// clang-format on
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_Shown);
		EXPECT_EQ(report_console_name(Case.m_Name), Case.m_Shown);
	}
}
