#pragma once
// The settings window.

#include <QWidget>

class TfmSettings : public QWidget
{
    Q_OBJECT
public:
    explicit TfmSettings(QWidget *parent = nullptr);
};
