#pragma once
// "Add New Group": asks for a group name and creates the group in the camera book.
#include "client/shell/camera_book.h"

#include <QDialog>

class QLineEdit;

namespace orv::client {

class DlgScanAddGroup : public QDialog {
    Q_OBJECT
public:
    explicit DlgScanAddGroup(CameraBook& book, QWidget* parent = nullptr);
    QString groupName() const { return created_; }
    void add();

private:
    CameraBook& book_;
    QLineEdit* edit_;
    QString created_;
};

}  // namespace orv::client
