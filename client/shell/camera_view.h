#pragma once
// One tile of the camera grid: frame, title strip with the camera's caption, selection. The camera
// module's DlgCamera builds on it with the buttons, menus and session actions.
#include "client/shell/notice_kind.h"

#include <QEvent>
#include <QImage>
#include <QString>
#include <QWidget>

namespace orv::client {

struct CaptionFlags {
    bool name = true;
    bool ip = true;
    bool stats = true;
    bool dateTime = false;
};

// "%d. %s  %s  %s": view number, name (or phone when the name is empty) when Name is on, the IP
// address when IP is on and it is longer than one character, the statistics when Stats is on.
QString titleText(int index, const QString& name, const QString& phone, const QString& ip,
                  const QString& stats, const CaptionFlags& flags);

class CameraView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTitleHeight = 20;
    static constexpr int kFrameWidth = 3;

    CameraView(int index, QWidget* parent = nullptr);

    int index() const { return index_; }
    int callHandle() const { return call_; }
    int tableIndex() const { return tableIndex_; }

    // A camera of the loaded group is shown here (no session yet).
    void setCamera(int tableIndex, const QString& name, const QString& phone, const QString& ip);
    // The camera's session is up on this call.
    virtual void assignSession(int call, int tableIndex);
    virtual void clearCamera();
    void setNameText(const QString& name);
    void setStatsText(const QString& stats);
    // What the title strip says of the camera's session after its caption (empty: nothing).
    void setSessionText(const QString& text);
    const QString& sessionText() const { return session_; }
    void setCaptionFlags(const CaptionFlags& f);
    // Called after a layout change.
    virtual void recomputeRect();
    // Stops what the view runs (video, recording, talk-back).
    virtual void stopView();
    virtual void applyTexts() {}
    // A picture to draw in the video area (GUI thread).
    void setPicture(const QImage& img);
    // The camera's attention call is pending: "Incoming Call" is drawn over the picture.
    void setAlarm(bool on);
    bool alarmed() const { return alarm_; }

    QString title() const;
    bool isSelected() const;
    // Chooses this view as a click does (the keys 1 to 4).
    void selectView() { select(); }
    // The name the camera is known by (its phone number when it has no name); empty without one.
    QString cameraName() const { return name_.isEmpty() ? phone_ : name_; }
    // The last picture drawn (null when none).
    const QImage& picture() const { return picture_; }
    // A recording runs: a badge says so on the picture.
    void setRecordingBadge(bool on);
    bool recordingBadge() const { return recordBadge_; }
    // The name screen readers say: "Camera view N" and the camera's name.
    void updateAccessibleName();

    // What the window's keys ask of the view's camera; a view without a camera does nothing.
    virtual void takeSnapshot() {}
    virtual void toggleRecording() {}
    virtual void toggleTalk() {}
    virtual bool isTalking() const { return false; }
    QRect videoRect() const;

    // Process-wide selection: index of the selected view and the call of its camera (-1 for none).
    static int selectedView();
    static int selectedCall();
    static void clearSelection();

signals:
    void selected(int index);
    void doubleClicked(int index);
    void pressed();
    // The user asked to call the view's camera (table entry tableIndex) again; the window
    // starts it as Refresh does.
    void reconnectRequested(int tableIndex);
    // Something the user should hear of when not looking (motion, a failed recording); the window
    // turns it into a desktop notification.
    void cameraNotice(orv::client::NoticeKind kind, const QString& detail);

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    // Makes this view the selected one; false when it already was.
    virtual bool select();

    int index_;
    int call_ = 0;
    int tableIndex_ = -1;
    QString name_, phone_, ip_, stats_, session_;
    CaptionFlags flags_;
    QImage picture_;
    bool alarm_ = false;
    bool recordBadge_ = false;
};

}  // namespace orv::client
