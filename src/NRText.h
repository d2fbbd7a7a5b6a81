#pragma once
// placeholder: the text engine lands here
