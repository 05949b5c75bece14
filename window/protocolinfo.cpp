#include "protocolinfo.h"

#include "ui_protocolinfo.h"

protocolinfo::protocolinfo(QWidget *parent) : QDialog(parent), ui(new Ui::protocolinfo)
{
    // setupUi also binds on_pushButtonClose_clicked by name.
    ui->setupUi(this);
    // The form's 562 x 664 is only a design size; open at what the text needs.
    adjustSize();
}

protocolinfo::~protocolinfo()
{
    delete ui;
}

void protocolinfo::on_pushButtonClose_clicked()
{
    accept();
}
