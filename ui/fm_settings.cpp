#include "ui/fm_settings.h"

#include "common/global_const.h"

TfmSettings::TfmSettings(QWidget *parent) : QWidget(parent)
{
    setWindowTitle(GlobalConst::AppNameHost);
}
