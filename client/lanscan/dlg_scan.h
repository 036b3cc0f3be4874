#pragma once
// The phonebook: scan the LAN for cameras, add cameras by hand, arrange them into groups of at
// most four in the camera book, and close with the group to open next.
#include "client/lanscan/lan_scan.h"
#include "client/shell/camera_book.h"

#include <QDialog>
#include <memory>

class QComboBox;
class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class QSocketNotifier;
class QTimer;

namespace orv::client {

// The scan status line under the scan list: running (with the cameras so far) or finished, and
// how many answers were left out over the list's limit.
QString scanStatusText(bool running, int answered, int leftOut = 0);

class DlgScan : public QDialog {
    Q_OBJECT
public:
    static constexpr int kGroupLimit = 4;

    DlgScan(CameraBook& book, lanscan::ScanAddress scanAddress = {}, QWidget* parent = nullptr);
    ~DlgScan() override;

    // The group selector's text when closed with Apply.
    QString chosenGroup() const { return chosen_; }
    bool scanRunning() const;

    // The button actions (also reachable through the controls).
    void startScan();
    void addByHand();
    void addToGroup();
    void removeFromGroup();
    void loadGroup(int index);
    void newGroup();
    void deleteGroup();
    void modify();
    void apply();

    // Appends a scanned camera (GUI thread).
    void addScanRow(const BookRecord& r);

    int scanRowCount() const { return scanRows_; }
    // Cameras that answered the current (or last) scan (each once, at most
    // lanscan::kDialogMaxCameras), and the answers left out over that limit.
    int answeredCount() const { return answered_; }
    int leftOutCount() const { return static_cast<int>(found_.dropped()); }
    int groupRowCount() const { return groupRows_; }

signals:
    void scanFinished();

private:
    // GUI thread, woken by the listening worker: the new cameras become rows; the scan has ended.
    void onWake();
    void takeReplies();
    void scanEnded();

protected:
    void done(int r) override;

private:
    static BookRecord rowRecord(const QTreeWidgetItem* item);
    void setRow(QTreeWidgetItem* item, const BookRecord& r);
    void stopScan();

    CameraBook& book_;
    lanscan::ScanAddress scanAddress_;
    lanscan::FoundCameras found_{lanscan::kDialogMaxCameras};   // shared with the listening worker
    int wakeFd_ = -1;                                           // the worker's wake-up for onWake()
    QSocketNotifier* wakeNotifier_ = nullptr;
    lanscan::ScanListener listener_;
    QTimer* requestTimer_;
    QTreeWidget* scanList_;
    QTreeWidget* groupList_;
    QComboBox* groups_;
    int scanRows_ = 0;
    int answered_ = 0;
    QLabel* status_ = nullptr;
    int groupRows_ = 0;
    int selectedGroup_ = -1;
    QString chosen_;
};

}  // namespace orv::client
