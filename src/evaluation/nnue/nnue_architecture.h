#ifndef NNUE_ARCHITECTURE_H_INCLUDED
#define NNUE_ARCHITECTURE_H_INCLUDED

#include "evaluation/nnue/affine_transform.h"
#include "evaluation/nnue/clipped_relu.h"
#include "evaluation/nnue/input_slice.h"
#include "evaluation/nnue/nnue_feature_transformer.h"

namespace Kordavin::Eval::NNUE {

namespace Layers {
using InputLayer = InputSlice<FeatureTransformer::OutputDimensions, 0>;
using HiddenLayer1 = ClippedReLU<AffineTransform<InputLayer, Shape::FirstLayerOutputs>>;
using HiddenLayer2 = ClippedReLU<AffineTransform<HiddenLayer1, Shape::SecondLayerOutputs>>;
using OutputLayer = AffineTransform<HiddenLayer2, 1>;
} // namespace Layers

// One layer stack per material bucket.
using Network = Layers::OutputLayer;

static_assert(Network::OutputDimensions == 1);
static_assert(Layers::HiddenLayer2::OutputDimensions == IndexType(Shape::SecondLayerOutputs));

// The layer stack of a bucket in the loaded network; null before one loaded.
const Network* layer_stack(int bucket);

} // namespace Kordavin::Eval::NNUE

#endif // #ifndef NNUE_ARCHITECTURE_H_INCLUDED
