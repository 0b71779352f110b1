#pragma once

#include "local_service.h"

#include <QByteArray>
#include <QList>

namespace zelmora::local {

// What `zelmora-local-service --demo` serves: a shop anyone can sign in to and a first queue of jobs that shows each
// kind of work the agent does. The files are drawn here, so a demo needs no sample files and no extra package.
// Drawing needs a QGuiApplication (fonts); the offscreen platform is enough.
Shop demoShop();

// A PDF of `pages` A4 pages, each with its number in large type and coloured shapes, so gray printing and two-up
// are easy to tell apart in the output.
QByteArray demoPdf(int pages);

// A colourful JPEG photo of width x height pixels.
QByteArray demoPhoto(int width, int height);

// The brochure in gray, the same brochure two-up, and the photo in colour with three copies.
QList<QueuedJob> demoJobs();

} // namespace zelmora::local
