// What starting the Qt side costs, for choosing how runs without a display start up:
//   qt_startup_probe link       loads and binds Qt's libraries, then ends without using them
//   qt_startup_probe offscreen  an application object and a window of Kelvane's controls,
//                               shown once and its events processed (run it with
//                               QT_QPA_PLATFORM=offscreen and no display)
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QWidget>

#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], "offscreen") != 0)
        return 0;
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle("Kelvane");
    window.resize(329, 198);
    QListWidget list(&window);
    list.setGeometry(0, 0, 156, 198);
    QSlider slider(Qt::Horizontal, &window);
    slider.setGeometry(165, 5, 150, 31);
    slider.setRange(0, 3000);
    QLabel interval("Refresh-Interval: 50ms", &window);
    interval.move(165, 75);
    QLabel last("...", &window);
    last.move(165, 55);
    QPushButton kill("Kill", &window);
    kill.setGeometry(160, 95, 75, 25);
    window.show();
    QApplication::processEvents();
    return 0;
}
