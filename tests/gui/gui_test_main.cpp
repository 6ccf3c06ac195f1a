// The GUI tests' main: the application object must exist before any widget.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv)
{
    // No display needed: CTest sets offscreen too, this covers a run by hand.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
