#include "window/main_window.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QJSValue>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRect>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>

namespace orvalesta {
namespace {

const QColor kWhite(0xff, 0xff, 0xff);
const QColor kRed(0xff, 0x00, 0x00);

struct Geometry {
  qreal x, y, width, height;
  bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << "x " << g.x << " y " << g.y << " width " << g.width << " height " << g.height;
}

Geometry geometry_of(const QQuickItem& item) {
  return {item.x(), item.y(), item.width(), item.height()};
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<MainWindowInstance> created = create_main_window(engine_);
    ASSERT_TRUE(created) << created.error().text;
    window = std::move(*created);
    title = window->findChild<QQuickItem*>("title_label");
    status = window->findChild<QQuickItem*>("status_label");
    ASSERT_NE(title, nullptr);
    ASSERT_NE(status, nullptr);
  }

  void set(const char* property, const QVariant& value) { window->setProperty(property, value); }
  QColor status_colour() const { return status->property("color").value<QColor>(); }

  // The two labels' geometry when they are centred as a group, from their one-line heights.
  std::pair<Geometry, Geometry> centred_geometry() const {
    const qreal title_height = title->implicitHeight();
    const qreal status_height = status->implicitHeight();
    const qreal title_y = 12 + (106 - title_height - status_height - 10) / 2;
    return {{12, title_y, 526, title_height},
            {12, title_y + title_height + 10, 526, status_height}};
  }

 private:
  QQmlEngine engine_;

 protected:
  MainWindowInstance window;
  QQuickItem* title = nullptr;
  QQuickItem* status = nullptr;
};

TEST_F(WindowTest, StartsWithEmptyTextsNoErrorAndThePlainTheme) {
  EXPECT_EQ(window->property("title_text"), QString());
  EXPECT_EQ(window->property("status_text"), QString());
  EXPECT_EQ(window->property("status_is_error"), false);
  EXPECT_EQ(window->property("seasonal_theme"), 0);
  EXPECT_FALSE(window->isVisible()) << "start-up shows the window itself";
}

TEST_F(WindowTest, IsAFixedDarkPanelOf550By130) {
  EXPECT_EQ(window->size(), QSize(550, 130));
  EXPECT_EQ(window->minimumSize(), QSize(550, 130));
  EXPECT_EQ(window->maximumSize(), QSize(550, 130));
  EXPECT_EQ(window->color(), QColor(0x1e, 0x1e, 0x1e));
}

TEST_F(WindowTest, LabelsUseArialInTheirSizes) {
  const struct {
    QQuickItem* label;
    int pixel_size;
  } cases[] = {{title, 40}, {status, 20}};
  for (const auto& [label, pixel_size] : cases) {
    const QFont font = label->property("font").value<QFont>();
    EXPECT_EQ(font.family(), "Arial");
    EXPECT_EQ(font.pixelSize(), pixel_size);
    EXPECT_EQ(label->property("horizontalAlignment").toInt(), int(Qt::AlignHCenter));
    EXPECT_EQ(label->property("wrapMode").toInt(), 0) << "labels never wrap";
  }
  EXPECT_EQ(title->property("color").value<QColor>(), kWhite);
}

TEST_F(WindowTest, TitleTextIsBothTheWindowTitleAndTheHeading) {
  for (const QString& text : {QStringLiteral("Orvalesta Launcher"), QStringLiteral("Запуск")}) {
    set("title_text", text);
    EXPECT_EQ(window->title(), text);
    EXPECT_EQ(title->property("text"), text);
  }
}

TEST_F(WindowTest, StatusTextIsShownExactly) {
  for (const QString& text :
       {QStringLiteral("Initializing..."), QStringLiteral("Загрузка 5 МБ"), QString()}) {
    set("status_text", text);
    EXPECT_EQ(status->property("text"), text);
  }
}

TEST_F(WindowTest, TextsThatLookLikeMarkupAreShownAsWritten) {
  // Error texts quote what servers and the system said; none of it is markup.
  const struct {
    const char* property;
    QQuickItem* label;
  } cases[] = {{"title_text", title}, {"status_text", status}};
  for (const auto& [property, label] : cases) {
    set(property, "x");
    const double plain_width = label->property("contentWidth").toDouble();
    set(property, "<b>x</b>");
    EXPECT_GT(label->property("contentWidth").toDouble(), 4 * plain_width) << property;
  }
}

TEST_F(WindowTest, ErrorTurnsTheStatusRedForGoodWithoutMovingIt) {
  set("title_text", "Orvalesta Launcher");
  set("status_text", "Checking for updates...");
  EXPECT_EQ(status_colour(), kWhite);
  const Geometry before = geometry_of(*status);

  set("status_is_error", true);
  EXPECT_EQ(status_colour(), kRed);
  EXPECT_EQ(status->property("text"), "Checking for updates...");
  EXPECT_EQ(geometry_of(*status), before);

  set("status_text", "a later text");
  EXPECT_EQ(status_colour(), kRed);
}

TEST_F(WindowTest, ShortTextsAreCentredAsAGroup) {
  set("title_text", "Orvalesta Launcher");
  set("status_text", "Initializing...");
  ASSERT_LT(title->implicitHeight() + status->implicitHeight() + 10, 106)
      << "the labels no longer fit; the fallback placement applies";
  const auto [title_expected, status_expected] = centred_geometry();
  EXPECT_EQ(geometry_of(*title), title_expected);
  EXPECT_EQ(geometry_of(*status), status_expected);
}

TEST_F(WindowTest, OverWideStatusStaysOnOneLineAndKeepsTheLayout) {
  set("title_text", "Orvalesta Launcher");
  set("status_text", "Initializing...");
  const Geometry before = geometry_of(*status);

  set("status_text", QString(120, QLatin1Char('W')));
  EXPECT_GT(status->implicitWidth(), 526);
  EXPECT_EQ(status->property("lineCount"), 1);
  EXPECT_EQ(geometry_of(*status), before);
  EXPECT_EQ(geometry_of(*title), centred_geometry().first);
}

TEST_F(WindowTest, VerticalLayoutCentresWhatFitsAndShrinksWhatDoesNot) {
  // Window height, the labels' preferred heights, then title y, title height, status y, status
  // height.
  const struct {
    double window_height, title_preferred, status_preferred;
    QList<double> expected;
  } cases[] = {
      {130, 46, 23, {25.5, 46, 81.5, 23}},
      {130, 60, 35, {12.5, 60, 82.5, 35}},
      {130, 60, 36, {12, 60, 82, 36}},  // exactly full: placed from the top, nothing shrinks
      {130, 80, 40, {12, 68, 90, 28}},  // both shrink by equal shares
      {130, 100, 5, {12, 95.5, 117.5, 0.5}},
      {130, 100, 2, {12, 96, 118, 0}},   // the status can give only 2, the title gives the rest
      {130, 200, 20, {12, 96, 118, 0}},  // preferred heights are capped at the window height
  };
  for (const auto& c : cases) {
    QVariant solved;
    ASSERT_TRUE(QMetaObject::invokeMethod(
        window.get(), "vertical_layout", Q_RETURN_ARG(QVariant, solved),
        Q_ARG(QVariant, c.window_height), Q_ARG(QVariant, c.title_preferred),
        Q_ARG(QVariant, c.status_preferred)));
    QList<double> numbers;
    for (const QVariant& number : solved.value<QJSValue>().toVariant().toList())
      numbers.push_back(number.toDouble());
    EXPECT_EQ(numbers, c.expected)
        << c.window_height << " " << c.title_preferred << " " << c.status_preferred;
  }
}

TEST_F(WindowTest, LabelsAreStaticTextNamedByTheirText) {
  set("title_text", "Orvalesta Launcher");
  set("status_text", "Initializing...");
  for (QQuickItem* label : {title, status}) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(label);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::StaticText);
    EXPECT_EQ(accessible->text(QAccessible::Name), label->property("text").toString());
  }
  set("status_text", "Unpacking");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(status)->text(QAccessible::Name), "Unpacking");
}

TEST_F(WindowTest, RenderedStatusIsRedOnlyAfterAnError) {
  set("title_text", "Orvalesta Launcher");
  set("status_text", "Cant fetch versions");
  const auto count_red = [](const QImage& image, const QRect& area) {
    int red = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x)
        if (image.pixelColor(x, y) == kRed) ++red;
    return red;
  };
  const QRect status_area = QRectF(status->x(), status->y(), status->width(), status->height())
                                .toAlignedRect()
                                .intersected(QRect(0, 0, 550, 130));

  const QImage plain = window->grabWindow();
  ASSERT_EQ(plain.size(), QSize(550, 130));
  EXPECT_EQ(plain.pixelColor(2, 2), QColor(0x1e, 0x1e, 0x1e));
  EXPECT_EQ(count_red(plain, plain.rect()), 0);

  set("status_is_error", true);
  const QImage failed = window->grabWindow();
  EXPECT_GT(count_red(failed, status_area), 50);
  EXPECT_EQ(count_red(failed, failed.rect()), count_red(failed, status_area));
}

// The smallest rectangle that holds every pixel in which two renderings differ; empty when none.
QRect changed_area(const QImage& before, const QImage& after) {
  QRect changed;
  for (int y = 0; y < after.height(); ++y)
    for (int x = 0; x < after.width(); ++x)
      if (before.pixel(x, y) != after.pixel(x, y)) changed |= QRect(x, y, 1, 1);
  return changed;
}

qreal line_height_at(int pixel_size) {
  QFont font(QStringLiteral("Arial"));
  font.setPixelSize(pixel_size);
  return QFontMetricsF(font).height();
}

TEST_F(WindowTest, AStatusTooWideForTwentyPixelsIsDrawnSmallerInsideItsLabel) {
  set("title_text", "Orvalesta Launcher");
  set("status_text", "Initializing...");
  const Geometry layout = geometry_of(*status);
  EXPECT_EQ(status->property("contentHeight").toDouble(), status->implicitHeight())
      << "a short text keeps its 20 pixels";
  set("status_text", QString());
  const QImage without_status = window->grabWindow();
  const QRect label = QRectF(layout.x, layout.y, layout.width, layout.height).toAlignedRect();
  const QRect title_area =
      QRectF(title->x(), title->y(), title->width(), title->height()).toAlignedRect();

  const struct {
    const char* situation;
    const char* text;
    bool error;
    bool whole;
  } cases[] = {
      {"an English error",
       "Error while downloading launcher: Cant download Launcher: web response 404 Not Found", true,
       true},
      {"a Russian error",
       "Ошибка при скачивании JRE 17 (x86_x64) с WEB сервера: Connection reset by peer (os "
       "error 104)",
       true, true},
      {"a long progress text", "Загрузка JRE 17 (x86_x64): Скачано 123456789012.50 МБ", false,
       true},
      {"an error too long even for the smallest size",
       "Cant download JRE 17 (x86_x64): SSL peer certificate or SSH remote key was not OK: SSL "
       "certificate problem: unable to get local issuer certificate, while fetching "
       "https://updates.example.net/updates/LauncherLoader/java17-macos-x64.zip",
       true, false},
  };
  for (const auto& [situation, text, error, whole] : cases) {
    SCOPED_TRACE(situation);
    set("status_is_error", error);
    set("status_text", QString::fromUtf8(text));
    ASSERT_GT(status->implicitWidth(), 526) << "too wide for 20 pixels";
    EXPECT_EQ(geometry_of(*status), layout);
    EXPECT_EQ(geometry_of(*title), centred_geometry().first);
    EXPECT_EQ(status->property("lineCount"), 1);

    const qreal drawn_height = status->property("contentHeight").toDouble();
    EXPECT_LT(drawn_height, status->implicitHeight()) << "drawn smaller";
    EXPECT_GE(drawn_height, std::floor(line_height_at(11))) << "but not below about 11 pixels";
    EXPECT_EQ(status->property("truncated").toBool(), !whole);
    if (!whole) {
      EXPECT_NEAR(drawn_height, line_height_at(11), 1) << "elided at the smallest size";
    }

    const QImage shown = window->grabWindow();
    const QRect drawn = changed_area(without_status, shown);
    EXPECT_TRUE(label.contains(drawn)) << "drawn " << drawn.x() << "," << drawn.y() << " "
                                       << drawn.width() << "x" << drawn.height();
    EXPECT_GT(drawn.width(), 480) << "the text fills the label's width";
    EXPECT_TRUE(shown.copy(title_area) == without_status.copy(title_area));
    set("status_is_error", false);
  }
}

TEST_F(WindowTest, AStatusTooLongForTheSmallestSizeKeepsBothEnds) {
  set("status_text", QString(300, QLatin1Char('W')));
  EXPECT_EQ(status->property("elide").toInt(), int(Qt::ElideMiddle));
  EXPECT_EQ(status->property("truncated"), true);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(status)->text(QAccessible::Name).size(), 300)
      << "assistive technology reads it whole";
}

struct IconCase {
  std::int32_t theme;
  const char* picture;
};

const IconCase kIconCases[] = {
    {INT_MIN, "icon_plain"},     {-1, "icon_plain"},      {0, "icon_plain"},
    {1, "icon_jester_hat"},      {2, "icon_school_book"}, {3, "icon_march_8"},
    {4, "icon_valentine_heart"}, {5, "icon_santa_hat"},   {6, "icon_red_star"},
    {7, "icon_plain"},           {100, "icon_plain"},     {INT_MAX, "icon_plain"},
};

QString resource_of(const char* picture) {
  return QStringLiteral(":/ui/icons/%1.png").arg(QLatin1String(picture));
}

TEST(IconPathForTheme, OneToSixAreSeasonalEverythingElseIsPlain) {
  for (const IconCase& c : kIconCases)
    EXPECT_EQ(icon_path_for_theme(c.theme), resource_of(c.picture)) << c.theme;
}

TEST(IconPictures, AreBuiltInPalettePngsWithTransparencyOfTheirSizes) {
  const struct {
    const char* picture;
    QSize size;
  } cases[] = {
      {"icon_plain", {256, 256}},           {"icon_jester_hat", {256, 256}},
      {"icon_school_book", {256, 256}},     {"icon_march_8", {256, 256}},
      {"icon_valentine_heart", {256, 248}}, {"icon_santa_hat", {256, 256}},
      {"icon_red_star", {256, 256}},
  };
  for (const auto& [picture, size] : cases) {
    const QImage image(resource_of(picture));
    ASSERT_FALSE(image.isNull()) << picture;
    EXPECT_EQ(image.size(), size) << picture;
    EXPECT_EQ(image.format(), QImage::Format_Indexed8) << picture;
    EXPECT_TRUE(image.hasAlphaChannel()) << picture;
  }
}

TEST_F(WindowTest, WindowIconFollowsTheSeasonalTheme) {
  // Compared premultiplied, as a pixmap holds it.
  const auto pixels = [](const QImage& image) {
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  };
  for (const IconCase& c : kIconCases) {
    set("seasonal_theme", c.theme);
    const QImage expected = pixels(QImage(resource_of(c.picture)));
    const QImage shown = pixels(window->icon().pixmap(expected.size()).toImage());
    EXPECT_TRUE(shown == expected) << c.theme << " should show " << c.picture;
  }
}

}  // namespace
}  // namespace orvalesta
