/*
 * Exercises XmlReader through its cursor interface. SetDoc parses and checks the whole document up
 * front; FindElem then moves a main position forward among the siblings of the current level,
 * IntoElem and OutOfElem change that level, and FindChildElem moves a separate child position
 * through the main element's children. ResetMainPos and ResetChildPos rewind those positions to
 * the start. A refused document leaves nothing to find, and documents past the depth,
 * element-count or byte limits are refused as well.
 */
#include "xml_reader.h"

#include <gtest/gtest.h>

#include <string>

TEST(XmlReader, WalksSiblingsChildrenAndLevels) {
    XmlReader xml;
    ASSERT_TRUE(xml.SetDoc("<?xml version=\"1.0\"?>\n<!-- result -->\n"
                           "<root a=\"1\"><item><ip>1.2.3.4</ip><mask>255.0.0.0</mask></item>"
                           "<other/><item><mask>m2</mask><ip>5.6.7.8</ip></item></root>"));
    ASSERT_TRUE(xml.FindElem("root"));
    EXPECT_FALSE(xml.FindElem("root"));  // no second root
    ASSERT_TRUE(xml.IntoElem());
    ASSERT_TRUE(xml.FindElem("item"));
    ASSERT_TRUE(xml.FindChildElem("ip"));
    EXPECT_EQ(xml.GetChildData(), "1.2.3.4");
    EXPECT_FALSE(xml.FindChildElem("ip"));  // search continues after the child position
    xml.ResetChildPos();
    ASSERT_TRUE(xml.FindChildElem("mask"));
    EXPECT_EQ(xml.GetChildData(), "255.0.0.0");

    ASSERT_TRUE(xml.FindElem("item"));  // the second item, past <other/>
    ASSERT_TRUE(xml.FindChildElem("ip"));
    EXPECT_EQ(xml.GetChildData(), "5.6.7.8");
    // Only two items exist, so the forward search from the second one fails; ResetMainPos then
    // rewinds the level so that other, which sits between them, can be found.
    EXPECT_FALSE(xml.FindElem("item"));
    xml.ResetMainPos();
    ASSERT_TRUE(xml.FindElem("other"));
    // An empty element such as <other/> gives empty data rather than a failure.
    EXPECT_EQ(xml.GetData(), "");

    ASSERT_TRUE(xml.OutOfElem());
    EXPECT_FALSE(xml.OutOfElem());  // already at the document level
    xml.ResetMainPos();
    EXPECT_TRUE(xml.FindElem("root"));
}

TEST(XmlReader, DecodesTextAndSkipsMarkupInside) {
    XmlReader xml;
    ASSERT_TRUE(xml.SetDoc("<a>x &lt;&amp;&gt; &quot;&apos; &#65;&#x4E2D;<!-- c --><![CDATA[<raw>]]></a>"));
    ASSERT_TRUE(xml.FindElem("a"));
    // Named entities and decimal and hex character references are decoded, the hex one into its
    // three UTF-8 bytes; the comment is dropped and the CDATA content is kept verbatim.
    EXPECT_EQ(xml.GetData(), "x <&> \"' A\xE4\xB8\xAD<raw>");
}

TEST(XmlReader, RefusesDocumentsThatAreNotOneWellFormedTree) {
    const char* cases[] = {
        "",
        "plain text",
        "<a>",
        "<a></b>",
        "<a><b></a></b>",
        "<a>&unknown;</a>",
        "<a>&#0;</a>",
        "<a>&#x110000;</a>",
        "<a x=1></a>",
        "<a></a><b></b>",
        "<a></a>trailing",
        "<a><!-- open </a>",
        "<a><![CDATA[ open </a>",
    };
    for (const char* text : cases) {
        XmlReader xml;
        EXPECT_FALSE(xml.SetDoc(text)) << text;
        // After a refused SetDoc the reader holds no tree, so even the element named a is not
        // found.
        EXPECT_FALSE(xml.FindElem("a")) << text;
    }
    XmlReader xml;
    EXPECT_FALSE(xml.SetDoc(nullptr));
}

TEST(XmlReader, BoundsDepthElementCountAndSize) {
    std::string deep;
    // Opening and closing kMaxDepth + 1 nested d elements is one level over the depth limit.
    for (int i = 0; i < XmlReader::kMaxDepth + 1; ++i) deep += "<d>";
    for (int i = 0; i < XmlReader::kMaxDepth + 1; ++i) deep += "</d>";
    XmlReader xml;
    EXPECT_FALSE(xml.SetDoc(deep.c_str()));
    // substr drops the leading "<d>" (3 characters) and the trailing "</d>" (4), so the string
    // shrinks by 7 and keeps exactly kMaxDepth levels.
    const std::string fits = deep.substr(3, deep.size() - 7);  // one level less
    EXPECT_TRUE(xml.SetDoc(fits.c_str()));

    std::string many = "<r>";
    // With r itself this makes kMaxElements + 1 elements, one over the count limit.
    for (size_t i = 0; i < XmlReader::kMaxElements; ++i) many += "<e/>";
    many += "</r>";
    EXPECT_FALSE(xml.SetDoc(many.c_str()));

    // The text alone is kMaxDocumentBytes long, so with the r tags around it the document is over
    // the byte limit.
    std::string big = "<r>" + std::string(XmlReader::kMaxDocumentBytes, 'x') + "</r>";
    EXPECT_FALSE(xml.SetDoc(big.c_str()));
}
