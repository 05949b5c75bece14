#pragma once

#include <QDialog>

namespace Ui {
class protocolinfo;
}

// Fixed description of the device's three meter protocols and their line settings.
class protocolinfo : public QDialog
{
    Q_OBJECT

public:
    explicit protocolinfo(QWidget *parent = nullptr);
    ~protocolinfo() override;

private slots:
    void on_pushButtonClose_clicked();

private:
    Ui::protocolinfo *ui;
};
