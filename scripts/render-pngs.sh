#!/usr/bin/env bash
# Renders the committed PNG images from our own SVG drawings (run it after
# changing a drawing; the PNGs are committed, the build does not render).
set -euo pipefail
cd "$(dirname "$0")/.."
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat > "$work/render.cpp" <<'CPP'
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 4)
        return 2;
    const int size = atoi(argv[2]);
    QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    svg.render(&p);
    p.end();
    return image.save(QString::fromLocal8Bit(argv[3]), "PNG") ? 0 : 1;
}
CPP
# shellcheck disable=SC2046
g++ -std=c++17 -fPIC "$work/render.cpp" -o "$work/render" $(pkg-config --cflags --libs Qt5Svg Qt5Gui)
img=ui/resources/images
QT_QPA_PLATFORM=offscreen "$work/render" "$img/blue-32.svg" 256 "$img/blue-256.png"
QT_QPA_PLATFORM=offscreen "$work/render" "$img/blue-32.svg" 16 "$img/blue-16.png"
